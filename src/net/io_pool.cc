#include "net/io_pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/cpus.h"

namespace vp::net {

namespace {

constinit thread_local asio::io_context* current = nullptr;

}  // namespace

asio::io_context* IoPool::Current() {
  return current;
}

// One worker per processor the process may run on: a cpuset or an affinity
// mask (a container's, a service manager's, taskset's) often allows fewer
// than the machine has, and a worker beyond them only costs memory.
size_t IoPool::DefaultSize() {
  if (const size_t n = AllowedCpuCount(); n > 0) return n;
  return std::max(1u, std::thread::hardware_concurrency());
}

IoPool::IoPool(size_t workers, std::function<void()> on_thread) {
  for (size_t i = 0; i < workers; i++) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
    // Asio opens a context's reactor descriptors on the first socket placed
    // on it, and throws, out of the accepting io_context's run(), if that
    // happens while the process is out of descriptors. Open them now.
    { asio::ip::tcp::socket warm(*contexts_.back()); }
  }
  for (size_t i = 0; i < workers; i++) {
    caches_.push_back(std::make_unique<WorkerCache>());
    threads_.emplace_back([c = contexts_[i].get(), cache = caches_[i].get(), on_thread] {
      if (on_thread) on_thread();
      WorkerCache::Install(cache);
      current = c;
      c->run();
      current = nullptr;
      WorkerCache::Install(nullptr);
    });
  }
}

IoPool::~IoPool() {
  Stop();
}

asio::io_context& IoPool::Next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

std::function<asio::any_io_executor()> IoPool::Picker() {
  return [this]() -> asio::any_io_executor { return Next().get_executor(); };
}

void IoPool::Stop() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

asio::awaitable<void> IoPool::OnEachWorker(std::function<void()> fn) {
  for (auto& ctx : contexts_) {
    co_await asio::co_spawn(
        *ctx,
        [&fn]() -> asio::awaitable<void> {
          fn();
          co_return;
        },
        asio::use_awaitable);
  }
}

}  // namespace vp::net
