#include "vesperproxy/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <vector>

#include "core/thread_caches.h"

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
struct RelayBufferTag {};
using RelayBufferCache = ThreadBufferCache<RelayBufferTag, std::unique_ptr<uint8_t[]>, 4>;

class RelayBuffer {
 public:
  RelayBuffer() : buf_(RelayBufferCache::Take()) {
    NoteThreadBusy();
    if (!buf_) buf_ = std::make_unique_for_overwrite<uint8_t[]>(relayBufferSize);
  }
  ~RelayBuffer() { RelayBufferCache::Give(std::move(buf_)); }
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;

  std::span<uint8_t> Span() { return {buf_.get(), relayBufferSize}; }

 private:
  std::unique_ptr<uint8_t[]> buf_;
};

}  // namespace

namespace {

std::optional<Error> EndOf(const Error& e) {
  if (e.Is(ErrEOF)) return std::nullopt;
  return e;
}

// The two directions of one relay. The second runs as a task of its own;
// this outlives both, and `done` wakes the first once the second has ended.
struct Join {
  explicit Join(const asio::any_io_executor& ex) : done(ex) {}
  Outcome out;
  asio::steady_timer done;
  bool second_ended = false;
  std::exception_ptr thrown;
};

// One direction: wait for bytes with no buffer held, then read into a
// buffer and write straight from it. The first direction to end decides the
// outcome; either closes both connections, which ends the other.
asio::awaitable<void> Direction(net::ConnPtr src, net::ConnPtr dst, Outcome& out,
                                std::atomic<uint64_t>* counter) {
  std::optional<Error> res;
  for (;;) {
    if (auto ready = co_await src->WaitReadable(); !ready) {
      res = EndOf(ready.error());
      break;
    }
    RelayBuffer buf;
    auto r = co_await src->Read(buf.Span());
    if (!r) {
      res = EndOf(r.error());
      break;
    }
    auto chunk = buf.Span().first(*r);
    if (auto w = co_await dst->Write(chunk); !w) {
      res = w.error();
      break;
    }
    if (counter != nullptr) counter->fetch_add(chunk.size(), std::memory_order_relaxed);
  }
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
  // Both directions run on this coroutine's executor, so the outcome needs
  // no lock. One task for the second direction and the first run inline:
  // an idle tunnel holds two direction frames and one small join, not a
  // parallel group's tasks and state.
  auto ex = co_await asio::this_coro::executor;
  auto join = std::make_shared<Join>(ex);
  asio::co_spawn(ex, Direction(b, a, join->out, b_to_a), [join](std::exception_ptr e) {
    join->second_ended = true;
    join->thrown = e;
    join->done.cancel();
  });
  std::exception_ptr thrown;
  try {
    co_await Direction(a, b, join->out, a_to_b);
  } catch (...) {
    // The second direction ends once its connections are closed.
    thrown = std::current_exception();
    a->Close();
    b->Close();
  }
  if (!join->second_ended) {
    join->done.expires_at(asio::steady_timer::time_point::max());
    co_await join->done.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (thrown) std::rethrow_exception(thrown);
  if (join->thrown) std::rethrow_exception(join->thrown);
  co_return join->out.first;
}

}  // namespace vp::vesperproxy
