/*
 * Gives connections without readiness tracking or a coroutine-free path defaults that steer
 * callers to plain Read and Write, and builds exact-length reads on Read.
 */
#include "net/conn.h"

namespace vp::net {

asio::awaitable<Result<void>> Conn::WaitReadable() {
  co_return Result<void>{};
}

bool Conn::ReadableOrNotify(ReadyHandler) {
  return true;
}

std::optional<Result<size_t>> Conn::TryRead(std::span<uint8_t>) {
  return std::nullopt;
}

std::optional<Result<size_t>> Conn::TryWrite(std::span<const uint8_t>) {
  return std::nullopt;
}

asio::awaitable<Result<void>> Conn::Flush() {
  co_return Result<void>{};
}

// Progress depends on each successful Read delivering at least one byte. An empty buf succeeds
// without reading.
asio::awaitable<Result<void>> ReadFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await c.Read(buf.subspan(got));
    if (!r) {
      if (r.error().Is(kErrEof)) co_return Fail(got == 0 ? kErrEof : kErrUnexpectedEof);
      co_return Fail(r.error());
    }
    got += *r;
  }
  co_return Result<void>{};
}

}  // namespace vp::net
