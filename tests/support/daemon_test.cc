// A daemon counts as listening only through its own sockets: a port that
// another process holds does not make it ready.
#include "support/daemon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/process.h"
#include "support/pt.h"

namespace vp::testing {
namespace {

TEST(DaemonReadiness, OnlyTheProcessHoldingTheListeningSocketListens) {
  EchoService echo;   // listening, in this process
  ClosedPort closed;  // bound here, not listening
  EXPECT_TRUE(ListensOn(::getpid(), echo.Port()));
  EXPECT_FALSE(ListensOn(::getpid(), closed.Port()));

  SpawnOptions o;
  o.path = FindProgram("sleep");
  ASSERT_FALSE(o.path.empty());
  o.args = {"5"};
  Process other(o);
  EXPECT_FALSE(ListensOn(other.Pid(), echo.Port())) << "the port is held by another process";
}

// A program that exits at once is reported with its log, and is not ready
// although something else listens on its port.
TEST(DaemonReadiness, AProgramThatEndsIsNotReady) {
  ScratchDir dir;
  EchoService echo;
  std::string why;
  auto d = Daemon::Start({"sh", "-c", "echo cannot bind; exit 1"}, echo.Port(), dir.Join("sh.log"),
                         &why);
  EXPECT_EQ(d, nullptr);
  EXPECT_NE(why.find("exited early: cannot bind"), std::string::npos) << why;
}

}  // namespace
}  // namespace vp::testing
