#include "net/io_pool.h"

#include <boost/asio/ip/tcp.hpp>

namespace vp::net {

size_t IoPool::DefaultSize() {
  return std::max(1u, std::thread::hardware_concurrency());
}

IoPool::IoPool(size_t workers) {
  for (size_t i = 0; i < workers; i++) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
    // Asio opens a context's reactor descriptors on the first socket placed
    // on it, and throws, out of the accepting io_context's run(), if that
    // happens while the process is out of descriptors. Open them now.
    { asio::ip::tcp::socket warm(*contexts_.back()); }
  }
  for (auto& ctx : contexts_) {
    threads_.emplace_back([c = ctx.get()] { c->run(); });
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

}  // namespace vp::net
