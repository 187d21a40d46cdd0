// Reading a message whose end only its parser can tell.
//
// The handshakes and the SOCKS5 exchange all receive a message of unknown
// length: read some bytes, ask the parser, read more while it needs more.
// ReadUntil is that loop once, over a ByteQueue the caller keeps, so that
// whatever arrives behind the message stays queued for the next step.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "core/byte_queue.h"
#include "core/error.h"
#include "core/parse_result.h"
#include "net/conn.h"

namespace vp::net {

// "message too long": the parser still wanted more with the queue at its
// limit. The parsers in use decide well before their limits.
extern const Error kErrReadLimit;

struct ReadLimits {
  size_t read_size;     // the most one read asks for
  size_t max_buffered;  // the most the queue may hold while the parser wants more
};

template <typename R>
struct ParsedValue;
template <typename T>
struct ParsedValue<ParseResult<T>> {
  using Type = T;
};
template <typename Parse>
using ParsedValueOf =
    typename ParsedValue<std::invoke_result_t<Parse&, std::span<const uint8_t>>>::Type;

// Parses what `queue` holds, and reads from `conn` into it, until `parse`
// (span of the queued bytes -> ParseResult<T>) is done or fails. On success
// the message's bytes are consumed and the rest stays queued; on failure,
// of the parser or of a read, the queue keeps everything received, for a
// caller whose answer depends on how far the message got.
template <typename Parse>
asio::awaitable<Result<ParsedValueOf<Parse>>> ReadUntil(Conn& conn, ByteQueue& queue, Parse parse,
                                                        ReadLimits limits) {
  for (;;) {
    auto r = parse(queue.Data());
    if (r.IsDone()) {
      queue.Consume(r.Consumed());
      co_return std::move(r.Value());
    }
    if (r.Failed()) co_return Fail(r.Err());
    if (queue.Size() >= limits.max_buffered) co_return Fail(kErrReadLimit);
    const size_t want = std::min(limits.read_size, limits.max_buffered - queue.Size());
    auto space = queue.Reserve(want).first(want);
    auto n = co_await conn.Read(space);
    if (!n) co_return Fail(n.error());
    queue.Commit(*n);
  }
}

}  // namespace vp::net
