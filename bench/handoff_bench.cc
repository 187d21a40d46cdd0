// What it costs to hand work to another worker of the pool and have the
// answer back: the price a stream would pay to seal or open part of a burst
// on a second thread (compare with Burst64K in vesper_bench.cc, the work it
// would share). Two workers of a real IoPool.
//
//   HandOff/busy        the other worker is running when the work reaches it
//   HandOff/asleep      the other worker has gone to sleep in its reactor
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>

#include "net/io_pool.h"

namespace {

namespace asio = boost::asio;

// One round trip: a task posted to worker 1 that posts back to worker 0,
// where the caller waits for it.
void RoundTrip(vp::net::IoPool& pool) {
  std::atomic<bool> back{false};
  asio::post(pool.At(1), [&pool, &back] {
    asio::post(pool.At(0), [&back] { back.store(true, std::memory_order_release); });
  });
  while (!back.load(std::memory_order_acquire)) {
  }
}

void BmHandOffBusy(benchmark::State& state) {
  vp::net::IoPool pool(2);
  for (auto _ : state) RoundTrip(pool);
}
BENCHMARK(BmHandOffBusy)->Name("HandOff/busy")->Unit(benchmark::kMicrosecond);

void BmHandOffAsleep(benchmark::State& state) {
  vp::net::IoPool pool(2);
  for (auto _ : state) {
    state.PauseTiming();
    // Long enough for both workers to be back in epoll_wait.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    state.ResumeTiming();
    RoundTrip(pool);
  }
}
BENCHMARK(BmHandOffAsleep)->Name("HandOff/asleep")->Unit(benchmark::kMicrosecond);

}  // namespace
