#include "net/io_pool.h"

#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/object_pool.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/reactor_access.h"

namespace vp::net {

#ifdef VP_REACTOR_ACCESS
// The reactor keeps the state of closed descriptors in a private free list.
namespace reactor_access {
using DescriptorState = Reactor::descriptor_state;
using StatePool = boost::asio::detail::object_pool<DescriptorState>;
struct PoolTag {
  friend constexpr auto MemberOf(PoolTag);
};
struct PoolMutexTag {
  friend constexpr auto MemberOf(PoolMutexTag);
};
struct FreeListTag {
  friend constexpr auto MemberOf(FreeListTag);
};
template struct Expose<&Reactor::registered_descriptors_, PoolTag>;
template struct Expose<&Reactor::registered_descriptors_mutex_, PoolMutexTag>;
template struct Expose<&StatePool::free_list_, FreeListTag>;
}  // namespace reactor_access
#endif

namespace {

#ifdef VP_REACTOR_ACCESS
using reactor_access::DescriptorState;
using reactor_access::FreeListTag;
using reactor_access::PoolMutexTag;
using reactor_access::PoolTag;
using reactor_access::Reactor;

// Takes the worker's free list out of the pool, so that no new socket
// reuses its entries.
DescriptorState* DetachFreeList(asio::io_context& ctx) {
  auto& reactor = asio::use_service<Reactor>(ctx);
  auto& mutex = reactor.*MemberOf(PoolMutexTag{});
  auto& pool = reactor.*MemberOf(PoolTag{});
  mutex.lock();
  DescriptorState* list = pool.*MemberOf(FreeListTag{});
  pool.*MemberOf(FreeListTag{}) = nullptr;
  mutex.unlock();
  return list;
}

size_t DeleteList(DescriptorState* list) {
  size_t n = 0;
  while (list != nullptr) {
    DescriptorState* next = asio::detail::object_pool_access::next(list);
    asio::detail::object_pool_access::destroy(list);
    list = next;
    n++;
  }
  return n;
}

// Runs on the worker. A freed entry may still sit in the worker's queue of
// ready descriptors, harvested before its socket closed: it stays valid
// until that queue has been worked through, which is done once the reactor
// has been polled again. A handler posted from the worker runs after the
// next poll (the poll's marker is already queued ahead of it), and the
// closed descriptors can no longer be reported by it.
asio::awaitable<size_t> ReleaseOnWorker(asio::io_context& ctx) {
  DescriptorState* list = DetachFreeList(ctx);
  if (list == nullptr) co_return 0;
  co_await asio::post(asio::use_awaitable);
  co_await asio::post(asio::use_awaitable);
  co_return DeleteList(list);
}
#endif

}  // namespace

asio::awaitable<size_t> IoPool::ReleaseClosedSocketState() {
  size_t n = 0;
#ifdef VP_REACTOR_ACCESS
  for (auto& ctx : contexts_) {
    n += co_await asio::co_spawn(*ctx, ReleaseOnWorker(*ctx), asio::use_awaitable);
  }
#endif
  co_return n;
}

// One worker per processor the process may run on: a cpuset or an affinity
// mask (a container's, a service manager's, taskset's) often allows fewer
// than the machine has, and a worker beyond them only costs memory.
size_t IoPool::DefaultSize() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int n = CPU_COUNT(&allowed);
    if (n > 0) return static_cast<size_t>(n);
  }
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
