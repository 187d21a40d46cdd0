#include "vesperproxy/relay.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>

namespace vp::vesperproxy {

namespace {

struct Outcome {
  bool decided = false;
  std::optional<Error> first;
};

// One direction: read into the fixed buffer, write straight from it.
asio::awaitable<std::optional<Error>> copyDirection(net::Conn& src, net::Conn& dst,
                                                    std::span<uint8_t> buf) {
  for (;;) {
    auto r = co_await src.Read(buf);
    if (!r) {
      if (r.error().Is(ErrEOF)) co_return std::nullopt;
      co_return r.error();
    }
    auto chunk = buf.first(*r);
    if (auto w = co_await dst.Write(chunk); !w) co_return w.error();
  }
}

asio::awaitable<void> direction(net::ConnPtr src, net::ConnPtr dst, Outcome& out) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(relayBufferSize);
  std::optional<Error> res =
      co_await copyDirection(*src, *dst, std::span(buf.get(), relayBufferSize));
  if (!out.decided) {
    out.decided = true;
    out.first = std::move(res);
  }
  src->Close();
  dst->Close();
}

}  // namespace

asio::awaitable<std::optional<Error>> copyLoop(net::ConnPtr a, net::ConnPtr b) {
  using namespace asio::experimental::awaitable_operators;
  // Both directions run on this coroutine's executor, so the outcome needs
  // no lock; this frame outlives both of them.
  Outcome out;
  co_await (direction(a, b, out) && direction(b, a, out));
  co_return out.first;
}

}  // namespace vp::vesperproxy
