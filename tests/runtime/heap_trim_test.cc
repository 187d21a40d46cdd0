#include "runtime/heap_trim.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/worker_cache.h"
#include "net/io_pool.h"

namespace vp::runtime {
namespace {

struct KeptTag {};
using Kept = BufferCache<KeptTag, std::unique_ptr<int>, 4>;

void OnWorker(net::IoPool& pool, std::function<void()> fn) {
  boost::asio::io_context main;
  auto done =
      boost::asio::co_spawn(main, pool.OnEachWorker(std::move(fn)), boost::asio::use_future);
  main.run();
  done.get();
}

// How many times the thread has gone to sleep and been woken.
uint64_t VoluntarySwitches(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stoull(line.substr(24));
  }
  return 0;
}

// Whichever way a worker became busy, it gives back what it kept once it has
// been quiet for a while, and then sleeps: no timer of the watch is left to
// wake it.
TEST(HeapTrim, AQuietWorkerGivesBackWhatItKeptAndThenSleeps) {
  struct Case {
    const char* name;
    void (*note)();
  };
  for (const Case& c :
       {Case{"relayed a chunk", NoteWorkerBusy}, Case{"a connection ended", NoteConnectionEnded}}) {
    SCOPED_TRACE(c.name);
    net::IoPool pool(1);
    pid_t tid = 0;
    OnWorker(pool, [&] {
      tid = pid_t(::syscall(SYS_gettid));
      Kept::Give(std::make_unique<int>(1));
      c.note();
    });
    bool kept = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (kept && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      OnWorker(pool, [&] {
        auto b = Kept::Take();
        kept = b != nullptr;
        if (b) Kept::Give(std::move(b));
      });
    }
    EXPECT_FALSE(kept) << "the worker still keeps its buffer";
    // Whatever the last look had in flight is over well before this.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t before = VoluntarySwitches(tid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(VoluntarySwitches(tid), before) << "the quiet worker woke";
  }
}

// Off the pool's threads there is no worker to watch: noting is harmless.
TEST(HeapTrim, NotesOffAWorkerDoNothing) {
  Kept::Give(std::make_unique<int>(1));
  NoteWorkerBusy();
  NoteConnectionEnded();
  EXPECT_NE(Kept::Take(), nullptr);
}

}  // namespace
}  // namespace vp::runtime
