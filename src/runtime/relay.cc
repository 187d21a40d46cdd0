#include "runtime/relay.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/worker_cache.h"
#include "runtime/heap_trim.h"

namespace vp::runtime {

namespace {

// Buffers a worker's directions have given back, kept for the next chunk so
// that a busy tunnel does not go to the allocator for every read. The cache
// is small, as every worker keeps its own for good: beyond it buffers go
// back to the allocator, so memory after a burst of many busy tunnels
// returns.
struct RelayBufferTag {};
using RelayBufferCache = BufferCache<RelayBufferTag, std::unique_ptr<uint8_t[]>, 4>;

// What one direction moves in one turn of its worker before it lets the
// worker's other connections and its reactor run: a tunnel in a bulk
// transfer would otherwise keep its worker for as long as its source has
// bytes, and an interactive neighbour's byte would wait behind all of
// them. One chunk: the pass through the reactor that this costs a bulk
// stream for every chunk (a non-blocking epoll_wait) is small beside
// sealing or opening the chunk.
constexpr size_t kTurnBudget = kRelayBufferSize;

// How long a worker that its busy directions keep running holds its core
// before it lets whatever else waits for the core run. The kernel would
// only preempt it at its next tick (4 ms at 250 Hz): a neighbour worker,
// or the process at the other end of an interactive byte, would wait that
// long for the core. Shorter, the switches cost a bulk stream more than
// the round trips gain.
constexpr auto kCoreShare = std::chrono::microseconds(500);

// A yield with nothing else waiting for the core returns at once.
void ShareTheCore() {
  static thread_local std::chrono::steady_clock::time_point last;
  const auto now = std::chrono::steady_clock::now();
  if (now - last < kCoreShare) return;
  std::this_thread::yield();
  last = std::chrono::steady_clock::now();
}

// The directions of one worker that have spent their turn (kTurnBudget)
// and still have bytes go on one at a time, a chunk each, with a pass of
// the worker's reactor between any two of them. Each posted on its own,
// they would run one after the other, and the reactor's completions queue
// behind what they post in the meantime: a connection found ready during a
// turn would wait behind two chunks of every busy direction on the worker.
// Queued here, it waits behind one chunk. One per execution context, for
// the directions on its executors; the lock keeps the queue sound on a
// context that several threads run.
class BusyDirections : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit BusyDirections(asio::execution_context& ctx) : service(ctx) {}

  static BusyDirections& Of(const asio::any_io_executor& ex) {
    return asio::use_service<BusyDirections>(asio::query(ex, asio::execution::context));
  }

  // Runs `next` on `ex` once the directions queued before it have had a
  // chunk each.
  void Queue(const asio::any_io_executor& ex, std::move_only_function<void()> next) {
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(next));
    if (!scheduled_) {
      scheduled_ = true;
      asio::post(ex, [this, ex] { RunOne(ex); });
    }
  }

  // Queue for a coroutine: resumes it in its turn.
  auto Turn(const asio::any_io_executor& ex) {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, ex](auto handler) {
          Queue(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
        },
        asio::use_awaitable);
  }

 private:
  // What is still queued goes with the context. It is destroyed outside the
  // lock, which nothing its destruction does can then wait for.
  void shutdown() override {
    std::deque<std::move_only_function<void()>> gone;
    {
      std::lock_guard lock(mu_);
      gone.swap(waiting_);
      scheduled_ = false;
    }
  }

  void RunOne(const asio::any_io_executor& ex) {
    std::move_only_function<void()> next;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        scheduled_ = false;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
      // Posted now, the next one runs after the reactor's next pass: what
      // that pass finds ready waits behind one chunk.
      if (waiting_.empty()) {
        scheduled_ = false;
      } else {
        asio::post(ex, [this, ex] { RunOne(ex); });
      }
    }
    std::move(next)();
    ShareTheCore();
  }

  std::mutex mu_;
  std::deque<std::move_only_function<void()>> waiting_;
  bool scheduled_ = false;
};

class RelayBuffer {
 public:
  RelayBuffer() : buf_(RelayBufferCache::Take()) {
    NoteWorkerBusy();
    if (!buf_) buf_ = std::make_unique_for_overwrite<uint8_t[]>(kRelayBufferSize);
  }
  ~RelayBuffer() {
    if (buf_) RelayBufferCache::Give(std::move(buf_));
  }
  RelayBuffer(RelayBuffer&&) = default;
  RelayBuffer& operator=(RelayBuffer&&) = delete;

  std::span<uint8_t> Span() { return {buf_.get(), kRelayBufferSize}; }

 private:
  std::unique_ptr<uint8_t[]> buf_;
};

// A chunk read whose write has to wait: the bytes of `buf` from `from` to
// `to` are still to be written.
struct Unsent {
  RelayBuffer buf;
  size_t from, to;
};

// Both directions of one relay, on one executor, so nothing here needs a
// lock. An idle direction is a readiness wait on its source with a small
// handler and no coroutine. When it wakes, chunks that can be read and
// written at once move from within the handler (Flow); a coroutine runs
// only while something has to wait, and ends once its source has nothing
// more to read. An idle tunnel so holds no buffer and no coroutine frame
// of its directions. The first direction to end decides the outcome and
// closes both connections, which ends the other.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(net::ConnPtr a, net::ConnPtr b, std::atomic<uint64_t>* a_to_b,
        std::atomic<uint64_t>* b_to_a, RelayEnded ended)
      : ways_{{{a, b, a_to_b}, {b, a, b_to_a}}}, ex_(a->Executor()), ended_(std::move(ended)) {}

  void Start() {
    for (int i = 0; i < 2; i++) Arm(i);
  }

 private:
  struct Way {
    net::ConnPtr src, dst;
    std::atomic<uint64_t>* counter;
    bool ended = false;
  };

  // Moves the direction's chunks now, or once its source has bytes.
  void Arm(int i) {
    if (ways_[i].src->ReadableOrNotify(Waker(i))) Flow(i);
  }

  // Runs as the reactor's completion, outside any coroutine: what it throws
  // (an allocation that failed) ends the relay instead of escaping into the
  // worker's run().
  net::Conn::ReadyHandler Waker(int i) {
    return [self = shared_from_this(), i](Result<void> ready) {
      try {
        if (ready) {
          self->Flow(i);
        } else {
          self->SourceEnded(i, ready.error());
        }
      } catch (...) {
        self->Failed(i, std::current_exception());
      }
    };
  }

  // Moves chunks while the source has them and the destination takes them
  // at once, with no coroutine: an interactive tunnel's every wake is one
  // read and one write here. A write the peer has no room for goes on in a
  // coroutine.
  void Flow(int i) {
    Way& w = ways_[i];
    size_t moved = 0;
    do {
      if (moved >= kTurnBudget) {
        YieldTurn(i);
        return;
      }
      RelayBuffer buf;
      auto r = w.src->TryRead(buf.Span());
      if (!r) {
        // Nothing to hand on yet (only part of a frame came, or the wake
        // was for bytes already read): back to the wait, with no coroutine.
        // A source that is readable all the same (its inline budget is
        // spent) is left to the coroutine's Read.
        if (w.src->ReadableOrNotify(Waker(i))) Spawn(i, std::nullopt);
        return;
      }
      if (!*r) {
        SourceEnded(i, r->error());
        return;
      }
      const size_t got = **r;
      auto wr = w.dst->TryWrite(buf.Span().first(got));
      if (wr && !*wr) {
        End(i, wr->error());
        return;
      }
      if (const size_t sent = wr ? **wr : 0; sent < got) {
        Spawn(i, Unsent{std::move(buf), sent, got});
        return;
      }
      if (w.counter != nullptr) w.counter->fetch_add(got, std::memory_order_relaxed);
      moved += got;
    } while (w.src->ReadableOrNotify(Waker(i)));
  }

  // Goes on with the direction once the worker has run what is waiting
  // (see kTurnBudget).
  void YieldTurn(int i) {
    // Looked up, not kept: an idle tunnel's relay holds no more than it has to.
    BusyDirections::Of(ex_).Queue(ex_, [self = shared_from_this(), i] {
      try {
        self->Flow(i);
      } catch (...) {
        self->Failed(i, std::current_exception());
      }
    });
  }

  void Spawn(int i, std::optional<Unsent> unsent) { Run(i, Pump(i, std::move(unsent))); }

  void Run(int i, asio::awaitable<void> task) {
    asio::co_spawn(ex_, std::move(task), [self = shared_from_this(), i](std::exception_ptr e) {
      if (e) self->Failed(i, e);
    });
  }

  // The source has ended, at end of stream or with `why`. At end of stream
  // the bytes the destination took without sending them yet go first: the
  // end closes both connections.
  void SourceEnded(int i, const Error& why) {
    if (!why.Is(kErrEof)) {
      End(i, why);
      return;
    }
    Run(i, FlushThenEnd(i));
  }

  asio::awaitable<void> FlushThenEnd(int i) {
    auto flushed = co_await ways_[i].dst->Flush();
    End(i, flushed ? std::nullopt : std::optional<Error>(flushed.error()));
  }

  void Failed(int i, std::exception_ptr e) noexcept {
    if (!thrown_) thrown_ = e;
    try {
      End(i, std::nullopt);
    } catch (...) {
      // Ending logs; with no memory left even that may fail, and there is
      // nothing more to do about it here.
    }
  }

  // Writes what Flow could not, then moves chunks while the source has
  // them, and leaves the direction to a readiness wait again.
  asio::awaitable<void> Pump(int i, std::optional<Unsent> unsent) {
    // A coroutine that ends without having waited has co_spawn post its
    // completion, and a posted completion costs the worker an extra pass
    // through the reactor (a non-blocking epoll_wait). Resuming once
    // through the executor, which runs it at once on this thread, counts
    // as having waited: the completion then runs as soon as the coroutine
    // ends, here. It only ends the relay when this coroutine threw, which
    // is safe to do from within Spawn.
    co_await asio::dispatch(asio::use_awaitable);
    Way& w = ways_[i];
    if (unsent) {
      if (!co_await Send(i, unsent->buf.Span().first(unsent->to), unsent->from)) co_return;
      unsent.reset();
      // An idle source is waited for by notification, not in here.
      if (!w.src->ReadableOrNotify(Waker(i))) co_return;
    }
    size_t moved = 0;
    do {
      if (moved >= kTurnBudget) {
        co_await BusyDirections::Of(ex_).Turn(ex_);
        moved = 0;
      }
      // The source says whether what came is data (vesper takes padding in
      // here): a buffer is taken only for a read that will not wait.
      if (auto ready = co_await w.src->WaitReadable(); !ready) {
        SourceEnded(i, ready.error());
        co_return;
      }
      RelayBuffer buf;
      auto r = co_await w.src->Read(buf.Span());
      if (!r) {
        SourceEnded(i, r.error());
        co_return;
      }
      if (!co_await Send(i, buf.Span().first(*r), 0)) co_return;
      moved += *r;
    } while (w.src->ReadableOrNotify(Waker(i)));
  }

  // Writes chunk[from:] on and counts the chunk; false once the direction
  // has ended.
  asio::awaitable<bool> Send(int i, std::span<const uint8_t> chunk, size_t from) {
    Way& w = ways_[i];
    if (auto wr = co_await w.dst->Write(chunk.subspan(from)); !wr) {
      End(i, wr.error());
      co_return false;
    }
    if (w.counter != nullptr) w.counter->fetch_add(chunk.size(), std::memory_order_relaxed);
    co_return true;
  }

  void End(int i, std::optional<Error> res) {
    Way& w = ways_[i];
    if (w.ended) return;
    w.ended = true;
    if (ways_ended_ == 0) first_ = std::move(res);
    w.src->Close();
    w.dst->Close();
    if (++ways_ended_ == 2) {
      // The callback may drop what holds this relay: it runs last.
      auto ended = std::move(ended_);
      ended(std::move(first_), thrown_);
    }
  }

  std::array<Way, 2> ways_;
  asio::any_io_executor ex_;
  RelayEnded ended_;
  // The result of the direction that ended first.
  std::optional<Error> first_;
  int ways_ended_ = 0;
  std::exception_ptr thrown_;
};

}  // namespace

asio::awaitable<std::optional<Error>> CopyLoop(net::ConnPtr a, net::ConnPtr b) {
  return CopyLoop(std::move(a), std::move(b), nullptr, nullptr);
}

void StartRelay(net::ConnPtr a, net::ConnPtr b, std::atomic<uint64_t>* a_to_b,
                std::atomic<uint64_t>* b_to_a, RelayEnded ended) {
  std::make_shared<Relay>(std::move(a), std::move(b), a_to_b, b_to_a, std::move(ended))->Start();
}

asio::awaitable<std::optional<Error>> CopyLoop(net::ConnPtr a, net::ConnPtr b,
                                               std::atomic<uint64_t>* a_to_b,
                                               std::atomic<uint64_t>* b_to_a) {
  struct Wait {
    explicit Wait(const asio::any_io_executor& ex) : done(ex) {}
    asio::steady_timer done;
    bool ended = false;
    std::optional<Error> first;
    std::exception_ptr thrown;
  };
  auto wait = std::make_shared<Wait>(co_await asio::this_coro::executor);
  StartRelay(std::move(a), std::move(b), a_to_b, b_to_a,
             [wait](std::optional<Error> first, std::exception_ptr thrown) {
               wait->ended = true;
               wait->first = std::move(first);
               wait->thrown = thrown;
               wait->done.cancel();
             });
  if (!wait->ended) {
    wait->done.expires_at(asio::steady_timer::time_point::max());
    co_await wait->done.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (wait->thrown) std::rethrow_exception(wait->thrown);
  co_return std::move(wait->first);
}

}  // namespace vp::runtime
