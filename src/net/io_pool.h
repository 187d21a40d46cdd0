// The worker threads. Each worker runs its own io_context; connections are
// pinned to one worker, chosen round robin. The entry point makes the one
// pool of the process before it opens any listener and hands it to them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/worker_cache.h"

namespace vp::net {

namespace asio = boost::asio;

class IoPool {
 public:
  // One worker per hardware thread, at least one.
  static size_t DefaultSize();
  // What each worker's reactor holds: an epoll descriptor, an eventfd and a
  // timerfd.
  static constexpr size_t kDescriptorsPerWorker = 3;

  // `on_thread` runs first on each worker's thread (to install what the
  // thread logs to, say).
  explicit IoPool(size_t workers, std::function<void()> on_thread = nullptr);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The next worker's context, round robin.
  asio::io_context& Next();
  // Next() as an executor picker for listeners; the pool must outlive it.
  std::function<asio::any_io_executor()> Picker();
  size_t Size() const { return contexts_.size(); }
  // Worker `i`'s context, for what is kept on each worker.
  asio::io_context& At(size_t i) { return *contexts_[i]; }
  // The calling thread's worker context; null off the pool's threads.
  static asio::io_context* Current();
  void Stop();

  // Runs `fn` on every worker in turn, for state each keeps per thread
  // (such as its WorkerCache, which is Current() there).
  // Run from any executor; resumes there.
  asio::awaitable<void> OnEachWorker(std::function<void()> fn);

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  // Each worker's cache (core/worker_cache.h), installed on its thread.
  std::vector<std::unique_ptr<WorkerCache>> caches_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

}  // namespace vp::net
