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
                                                    std::span<uint8_t> buf,
                                                    std::atomic<uint64_t>* counter) {
  for (;;) {
    auto r = co_await src.Read(buf);
    if (!r) {
      if (r.error().Is(ErrEOF)) co_return std::nullopt;
      co_return r.error();
    }
    auto chunk = buf.first(*r);
    if (auto w = co_await dst.Write(chunk); !w) co_return w.error();
    if (counter != nullptr) counter->fetch_add(chunk.size(), std::memory_order_relaxed);
  }
}

asio::awaitable<void> direction(net::ConnPtr src, net::ConnPtr dst, Outcome& out,
                                std::atomic<uint64_t>* counter) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(relayBufferSize);
  std::optional<Error> res =
      co_await copyDirection(*src, *dst, std::span(buf.get(), relayBufferSize), counter);
  if (!out.decided) {
    out.decided = true;
    out.first = std::move(res);
  }
  src->Close();
  dst->Close();
}

}  // namespace

asio::awaitable<std::optional<Error>> copyLoop(net::ConnPtr a, net::ConnPtr b) {
  return copyLoop(std::move(a), std::move(b), nullptr, nullptr);
}

asio::awaitable<std::optional<Error>> copyLoop(net::ConnPtr a, net::ConnPtr b,
                                               std::atomic<uint64_t>* a_to_b,
                                               std::atomic<uint64_t>* b_to_a) {
  using namespace asio::experimental::awaitable_operators;
  // Both directions run on this coroutine's executor, so the outcome needs
  // no lock; this frame outlives both of them.
  Outcome out;
  co_await (direction(a, b, out, a_to_b) && direction(b, a, out, b_to_a));
  co_return out.first;
}

}  // namespace vp::vesperproxy
