#include "core/worker_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/byte_queue.h"
#include "net/io_pool.h"

namespace vp {
namespace {

// A shelf that counts its emptyings; one kind per N.
template <int N>
struct CountingShelf {
  int held = 0;
  int released = 0;
  void Release() {
    held = 0;
    released++;
  }
};

template <int... N>
void FillShelves(WorkerCache& cache, std::integer_sequence<int, N...>) {
  ((cache.Get<CountingShelf<N>>().held = N + 1), ...);
}
template <int... N>
bool AllEmptiedOnce(WorkerCache& cache, std::integer_sequence<int, N...>) {
  return (
      (cache.Get<CountingShelf<N>>().held == 0 && cache.Get<CountingShelf<N>>().released == 1) &&
      ...);
}

// Any number of kinds share a worker's cache (there is no table of them to
// overflow), each made on first use, and one Release empties them all.
TEST(WorkerCache, ManyKindsAreEmptiedByOneRelease) {
  WorkerCache cache;
  constexpr auto kinds = std::make_integer_sequence<int, 40>{};
  FillShelves(cache, kinds);
  EXPECT_EQ(cache.Shelves(), 40u);
  EXPECT_EQ(cache.Get<CountingShelf<39>>().held, 40);
  cache.Release();
  EXPECT_TRUE(AllEmptiedOnce(cache, kinds));
}

struct BufferTag {};
using Buffers = BufferCache<BufferTag, std::unique_ptr<int>, 2>;

// What a thread gives back goes to the cache installed on it, up to the
// limit, and comes back out of it; another thread's cache is untouched.
TEST(WorkerCache, BuffersGoToTheInstalledCacheOfTheirThread) {
  WorkerCache mine, other;
  WorkerCache::Install(&mine);
  EXPECT_EQ(&WorkerCache::Current(), &mine);
  for (int i = 0; i < 3; i++) Buffers::Give(std::make_unique<int>(i));
  std::thread([&] {
    WorkerCache::Install(&other);
    EXPECT_EQ(Buffers::Take(), nullptr) << "another thread's cache is its own";
    WorkerCache::Install(nullptr);
  }).join();
  auto a = Buffers::Take();
  auto b = Buffers::Take();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a + *b, 1) << "the first two were kept, the third freed";
  EXPECT_EQ(Buffers::Take(), nullptr);
  Buffers::Give(std::move(a));
  mine.Release();
  EXPECT_EQ(Buffers::Take(), nullptr);
  WorkerCache::Install(nullptr);
  EXPECT_NE(&WorkerCache::Current(), &mine) << "the thread's own cache again";
}

// The pool owns one cache per worker and installs it there: each worker
// fills and counts its own, and emptying them, on each worker, empties the
// kept queue blocks too.
TEST(WorkerCache, ThePoolInstallsOneCachePerWorker) {
  net::IoPool pool(3);
  std::mutex mu;
  std::set<WorkerCache*> seen;
  auto on_each = [&](std::function<void()> fn) {
    boost::asio::io_context main;
    auto done =
        boost::asio::co_spawn(main, pool.OnEachWorker(std::move(fn)), boost::asio::use_future);
    main.run();
    done.get();
  };
  on_each([&] {
    WorkerCache& c = WorkerCache::Current();
    std::lock_guard lock(mu);
    seen.insert(&c);
    c.NoteBusy();
    ByteQueue q;
    q.Append(std::vector<uint8_t>(64 << 10, 1));  // a block large enough to be kept
    q.Release();
  });
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.count(&WorkerCache::Current()), 0u) << "the main thread's is not a worker's";
  std::atomic<int> busy{0}, emptied{0};
  on_each([&] {
    WorkerCache& c = WorkerCache::Current();
    busy += int(c.BusyCount());
    const size_t shelves = c.Shelves();
    c.Release();
    emptied += int(shelves);
  });
  EXPECT_EQ(busy.load(), 3);
  EXPECT_GE(emptied.load(), 3);
}

}  // namespace
}  // namespace vp
