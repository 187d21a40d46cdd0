// The accept-and-serve loop with a real monitor, pool and loopback sockets:
// whatever way a handler ends, its connections are closed, the monitor's
// count comes back to zero, and the listener keeps serving.
#include "runtime/serve.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <stdexcept>
#include <thread>

#include "net/address.h"
#include "net/io_pool.h"
#include "net/listener.h"
#include "support/process.h"
#include "support/pt.h"

namespace vp::runtime {
namespace {

using namespace std::chrono_literals;

// The handler reads one byte: 'x' makes it throw, anything else is echoed
// back before it returns.
asio::awaitable<void> ProbeHandler(HandlerScope&, net::ConnPtr conn) {
  uint8_t b = 0;
  if (!co_await net::ReadFull(*conn, std::span(&b, 1))) co_return;
  if (b == 'x') throw std::runtime_error("probe gave up");
  (void)co_await conn->Write(std::span(&b, 1));
}

TEST(Serve, EveryHandlerEndIsReportedAndClosesItsConnection) {
  vp::testing::ScratchDir dir;
  const std::string log_path = dir.Join("serve.log");
  ASSERT_TRUE(
      common::log::Init(common::log::Output::kFile, log_path, common::log::Scrub::kAddresses));

  asio::io_context main(1);
  net::IoPool pool(2);
  TermMonitor mon(main);
  Context ctx;
  ctx.main = main.get_executor();
  ctx.handlers = &mon;
  ctx.pool = &pool;
  auto ln = net::Listener::Listen(ctx.main, *net::ParseEndpoint("127.0.0.1:0"), ctx.Picker());
  ASSERT_TRUE(ln.has_value());
  std::shared_ptr<net::Listener> shared = std::move(*ln);
  Serve(ctx, shared, "probe", ProbeHandler);

  // Runs the main context until the monitor's count is back at zero.
  auto until_idle = [&] {
    bool idle = false;
    asio::co_spawn(
        main,
        [](TermMonitor& m, bool& done) -> asio::awaitable<void> {
          done = co_await m.Wait(Until::kSignalOrNoHandlers) == 0;
        }(mon, idle),
        asio::detached);
    for (int i = 0; i < 50 && !idle; ++i) main.run_for(100ms);
    main.restart();
    return idle;
  };

  for (char what : {'x', 'o', 'x', 'o'}) {
    SCOPED_TRACE(what);
    auto c = vp::testing::Sock::Connect(shared->Addr());
    ASSERT_TRUE(c.Ok());
    ASSERT_TRUE(c.Send(std::string_view(&what, 1)));
    EXPECT_TRUE(until_idle());
    EXPECT_EQ(mon.NumHandlers(), 0);
    if (what != 'x') {
      auto echo = c.Recv(1);
      ASSERT_TRUE(echo.has_value());
      EXPECT_EQ((*echo)[0], uint8_t(what));
    }
    EXPECT_TRUE(c.ClosedByPeer(2s));
  }

  auto log = vp::testing::ReadWholeFile(log_path).value_or("");
  EXPECT_NE(log.find("[ERROR]: probe - connection handler failed: probe gave up\n"),
            std::string::npos)
      << log;
  shared->Close();
  main.run_for(100ms);
}

// A listener with an acceptor on each worker (one worker: its own): the
// connections of every acceptor are served, the port is not open to a
// second listener of the program, and closing it (from the main thread,
// while the workers run) frees the port.
TEST(Serve, AListenerOnEveryWorkerServesAllAndKeepsItsPort) {
  for (size_t workers : {1, 3}) {
    SCOPED_TRACE(workers);
    asio::io_context main(1);
    net::IoPool pool(workers);
    Context ctx;
    ctx.main = main.get_executor();
    ctx.pool = &pool;
    auto ln = ctx.Listen(*net::ParseEndpoint("127.0.0.1:0"));
    ASSERT_TRUE(ln.has_value()) << ln.error().Message();
    std::shared_ptr<net::Listener> shared = std::move(*ln);
#ifdef __linux__
    EXPECT_EQ(shared->Acceptors(), workers);
#endif
    if (shared->Acceptors() == workers) {
      for (size_t i = 0; i < workers; i++) {
        EXPECT_EQ(shared->AcceptorExecutor(i), asio::any_io_executor(pool.At(i).get_executor()));
      }
    }
    // Taken, sharing or not: another listener of the program fails as it
    // would on a port held by anyone.
    for (bool on_workers : {true, false}) {
      auto again = on_workers ? ctx.Listen(shared->Endpoint())
                              : net::Listener::Listen(ctx.main, shared->Endpoint());
      ASSERT_FALSE(again.has_value()) << on_workers;
      EXPECT_NE(again.error().Message().find("address already in use"), std::string::npos)
          << again.error().Message();
    }

    Serve(ctx, shared, "probe", ProbeHandler);
    // Enough connections that, spread by their ports, every acceptor gets
    // some.
    for (int i = 0; i < 24; i++) {
      auto c = vp::testing::Sock::Connect(shared->Addr());
      ASSERT_TRUE(c.Ok());
      ASSERT_TRUE(c.Send("o"));
      auto echo = c.Recv(1);
      ASSERT_TRUE(echo.has_value()) << "connection " << i;
    }

    shared->Close();
    bool freed = false;
    for (int i = 0; i < 50 && !freed; i++) {
      freed = net::Listener::Listen(ctx.main, shared->Endpoint()).has_value();
      if (!freed) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(freed) << "the port was still held after the listener closed";
  }
}

}  // namespace
}  // namespace vp::runtime
