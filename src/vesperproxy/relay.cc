#include "vesperproxy/relay.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <vector>

namespace vp::vesperproxy {

namespace {

struct Outcome {
  bool decided = false;
  std::optional<Error> first;
};

// Buffers a worker's directions have given back, kept for the next chunk so
// that a busy tunnel does not go to the allocator for every read. The cache
// is small, as every worker keeps its own for good: beyond it buffers go
// back to the allocator, so memory after a burst of many busy tunnels
// returns.
constexpr size_t kCachedBuffersPerWorker = 4;

class RelayBuffer {
 public:
  RelayBuffer() {
    auto& cache = Cache();
    if (cache.empty()) {
      buf_ = std::make_unique_for_overwrite<uint8_t[]>(relayBufferSize);
    } else {
      buf_ = std::move(cache.back());
      cache.pop_back();
    }
  }
  ~RelayBuffer() {
    auto& cache = Cache();
    if (cache.size() < kCachedBuffersPerWorker) cache.push_back(std::move(buf_));
  }
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;

  std::span<uint8_t> Span() { return {buf_.get(), relayBufferSize}; }

 private:
  // A connection stays on one worker, so a buffer goes back to the cache of
  // the thread it came from.
  static std::vector<std::unique_ptr<uint8_t[]>>& Cache() {
    thread_local std::vector<std::unique_ptr<uint8_t[]>> cache;
    return cache;
  }

  std::unique_ptr<uint8_t[]> buf_;
};

std::optional<Error> EndOf(const Error& e) {
  if (e.Is(ErrEOF)) return std::nullopt;
  return e;
}

// One direction: wait for bytes with no buffer held, then read into a
// buffer and write straight from it.
asio::awaitable<std::optional<Error>> CopyDirection(net::Conn& src, net::Conn& dst,
                                                    std::atomic<uint64_t>* counter) {
  for (;;) {
    if (auto ready = co_await src.WaitReadable(); !ready) co_return EndOf(ready.error());
    RelayBuffer buf;
    auto r = co_await src.Read(buf.Span());
    if (!r) co_return EndOf(r.error());
    auto chunk = buf.Span().first(*r);
    if (auto w = co_await dst.Write(chunk); !w) co_return w.error();
    if (counter != nullptr) counter->fetch_add(chunk.size(), std::memory_order_relaxed);
  }
}

asio::awaitable<void> Direction(net::ConnPtr src, net::ConnPtr dst, Outcome& out,
                                std::atomic<uint64_t>* counter) {
  std::optional<Error> res = co_await CopyDirection(*src, *dst, counter);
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
  co_await (Direction(a, b, out, a_to_b) && Direction(b, a, out, b_to_a));
  co_return out.first;
}

}  // namespace vp::vesperproxy
