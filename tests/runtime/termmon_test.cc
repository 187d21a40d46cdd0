#include "runtime/termmon.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "support/status.h"

namespace vp::runtime {
namespace {

// In-process checks of the counting; the watchers are exercised on the real
// binary in the entry tests.
TEST(TermMonTest, CountsReportsFromOtherThreadsAndTakesSignals) {
  ::unsetenv("TOR_PT_EXIT_ON_STDIN_CLOSE");
  asio::io_context ctx(1);
  TermMonitor mon(ctx);
  bool done = false;
  auto co = [](TermMonitor& m, bool& finished) -> asio::awaitable<void> {
    // Reports from another thread are all taken, in order.
    std::thread t([&m] {
      m.OnHandlerStart();
      m.OnHandlerStart();
      m.OnHandlerFinish();
    });
    t.join();
    // Without term_on_no_handlers only a signal ends the wait.
    std::raise(SIGINT);
    int sig = co_await m.Wait(Until::kSignal);
    EXPECT_EQ(sig, SIGINT);
    EXPECT_EQ(m.NumHandlers(), 1);
    std::thread([&m] { m.OnHandlerFinish(); }).join();
    EXPECT_EQ(co_await m.Wait(Until::kSignalOrNoHandlers), 0);
    EXPECT_EQ(m.NumHandlers(), 0);
    // Repeated signals queue up and are each delivered.
    std::raise(SIGTERM);
    std::raise(SIGTERM);
    EXPECT_EQ(co_await m.Wait(Until::kSignalOrNoHandlers), SIGTERM);
    EXPECT_EQ(co_await m.Wait(Until::kSignalOrNoHandlers), SIGTERM);
    finished = true;
  };
  asio::co_spawn(ctx, co(mon, done), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  for (int i = 0; i < 50 && !done; ++i) ctx.run_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(done);
}

TEST(TermMonTest, ExitOnStdinCloseNeedsExactlyOne) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true}, {"0", false}, {"true", false}, {"1 ", false}, {"", false}};
  for (auto [v, want] : cases) {
    EXPECT_EQ(pt::PtShouldExitOnStdinClose(vp::testing::EnvOf({{"TOR_PT_EXIT_ON_STDIN_CLOSE", v}})),
              want)
        << v;
  }
  EXPECT_FALSE(pt::PtShouldExitOnStdinClose(vp::testing::EnvOf({})));
}

}  // namespace
}  // namespace vp::runtime
