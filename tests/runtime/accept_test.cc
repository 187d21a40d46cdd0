#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "net/address.h"
#include "net/io_pool.h"
#include "net/listener.h"
#include "net/tcp_conn.h"
#include "runtime/serve.h"

namespace vp::runtime {
namespace {

using namespace std::chrono_literals;

double ThreadCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Out of file descriptors, accepting fails at once for as long as the
// condition lasts; the loop must wait instead of spinning, then accept the
// waiting connection once descriptors are free, and end when the listener
// is closed.
TEST(AcceptLoop, PausesWhileOutOfDescriptorsThenAcceptsAndEndsOnClose) {
  net::IoPool pool(1);  // its threads and contexts exist before the shortage
  asio::io_context ctx(1);
  std::shared_ptr<net::Listener> ln = std::move(*net::Listener::Listen(
      ctx.get_executor(), *net::ParseEndpoint("127.0.0.1:0"), pool.Picker()));
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(ln->Endpoint().port());
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  // Asio creates its reactor's descriptors on first use: use it now.
  asio::steady_timer warm(ctx, 1ms);
  warm.async_wait([](boost::system::error_code) {});
  ctx.run_for(20ms);
  ctx.restart();

  // The sanitizers' type checks open a pipe the first time they meet a type;
  // let them meet the accept error's before descriptors run out.
  (void)net::NetError(boost::system::error_code(EMFILE, boost::system::system_category()), "accept",
                      ln->Addr(), "");

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int i = 0; i < 512; i++) {
    int fd = ::dup(0);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  ASSERT_EQ(errno, EMFILE);

  int accepted = 0;
  bool ended = false;
  asio::co_spawn(
      ctx,
      [](std::shared_ptr<net::Listener> ln, int& accepted, bool& ended) -> asio::awaitable<void> {
        co_await AcceptLoop(ln, [&accepted](net::ConnPtr c) {
          accepted++;
          c->Close();
        });
        ended = true;
      }(ln, accepted, ended),
      asio::detached);

  const double cpu0 = ThreadCpuSeconds();
  ctx.run_for(400ms);
  const double spent = ThreadCpuSeconds() - cpu0;
  EXPECT_EQ(accepted, 0);
  EXPECT_LT(spent, 0.1) << "the loop spun while out of descriptors";

  for (int fd : filler) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  for (int i = 0; i < 60 && accepted == 0; i++) ctx.run_for(50ms);
  EXPECT_EQ(accepted, 1);

  ln->Close();
  for (int i = 0; i < 20 && !ended; i++) ctx.run_for(50ms);
  EXPECT_TRUE(ended);
  ::close(client);
}

}  // namespace
}  // namespace vp::runtime
