// The bytes a bridge may ask its clients to send ahead of the handshake.
//
// Uniformly random first bytes are exactly what a censor that blocks "fully
// encrypted" traffic looks for; a bridge operator can ask for a short,
// plausible prefix (the start of a TLS record, an HTTP request line) that
// every client sends first, in the same write as its handshake. The bridge
// requires exactly those bytes before it looks for the client's mark: a
// connection without them fails as any other failed handshake does, with
// the same silence and the same delayed close, so the prefix costs nothing
// in resistance to active probes. It is a static pattern, published in the
// bridge line like "cert": it hides nothing from an observer who knows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/parse_result.h"
#include "transports/vesper/handshake_ntor.h"

namespace vp::transports::vesper {

inline constexpr const char* kPrefixArg = "prefix";
inline constexpr size_t kMaxPrefixLength = 64;

// The value of a "prefix" argument: hexadecimal digits (either case), an
// even number of them, for 1 to kMaxPrefixLength bytes.
Result<std::vector<uint8_t>> ParsePrefix(std::string_view hex);

// Lower-case hexadecimal, as the bridge publishes it.
std::string PrefixText(std::span<const uint8_t> prefix);

// Parses a client's message behind `prefix`: `parse` sees only what follows
// the prefix, and what it consumes is counted from the start of `buf`. A
// first byte that differs from the prefix is an invalid handshake at once.
template <typename T, typename Parse>
ParseResult<T> AfterPrefix(std::span<const uint8_t> prefix, std::span<const uint8_t> buf,
                           Parse&& parse) {
  const size_t have = std::min(buf.size(), prefix.size());
  if (!std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(have), prefix.begin())) {
    return Fail(kErrInvalidHandshake);
  }
  if (have < prefix.size()) return ParseResult<T>::NeedMore();
  auto r = parse(buf.subspan(prefix.size()));
  if (!r.IsDone()) return r;
  const size_t consumed = r.Consumed() + prefix.size();
  return ParseResult<T>::Done(std::move(r.Value()), consumed);
}

}  // namespace vp::transports::vesper
