// courier_lite through the built program, driven as Tor drives it: SOCKS5
// with the transport's arguments in the username, to the test's own polling
// server. The program's own intervals and limits apply here.
#include <gtest/gtest.h>

#include <set>

#include "support/bytes.h"
#include "transports/courierlite/client_process.h"
#include "transports/courierlite/poll_server.h"

namespace vp::testing {
namespace {

using namespace std::chrono_literals;
using Records = std::vector<PollServer::Record>;
using std::chrono::milliseconds;

// Compares without printing megabytes: the first differing offset.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at offset " << i;
}

bool Traffic(const PollServer::Record& r) {
  return !r.body.empty() || r.answer_size > 0;
}

milliseconds Gap(const Records& rs, size_t i) {
  return std::chrono::duration_cast<milliseconds>(rs[i].at - rs[i - 1].answered);
}

TEST(CourierLiteE2E, RelaysThroughTheProgram) {
  PollServer srv;
  CourierClient cli;
  ASSERT_TRUE(cli.Ok()) << cli.Proc().Describe();
  const std::string url = "http://" + srv.Addr() + "/poll";
  SocksStream s(cli.SocksAddr(), "url=" + url);
  ASSERT_EQ(s.Error(), "") << cli.Proc().Describe();

  // Idle: 100, 150, 225, 337.5 ms. Timers never fire early, so the lower
  // bounds are exact; an upper bound is the shortest wait of a wrong
  // schedule (one growth step ahead, or waiting where it should not wait),
  // which a loaded machine's lateness alone does not reach.
  ASSERT_TRUE(srv.WaitFor([](const Records& r) { return r.size() >= 4; }));
  auto rs = srv.Records();
  const milliseconds idle[] = {150ms, 225ms, 337ms};
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_GE(Gap(rs, i), idle[i - 1] - 1ms) << "request " << i;
    EXPECT_LT(Gap(rs, i), idle[i - 1] * 3 / 2) << "request " << i;
  }

  // A 100000-byte write reaches the transport as the relay reads it; written
  // while an exchange is out, it leaves merged as 65536 + 34464, back to back.
  srv.SetDelay(300ms);
  const size_t received = srv.Received();
  ASSERT_TRUE(s.WriteAll("go"));
  ASSERT_TRUE(PollUntil([&] { return srv.Received() > received; }, 5s));
  const std::string big = PatternText(100000);
  ASSERT_TRUE(s.WriteAll(big));
  srv.SetDelay(0ms);
  const std::string back = s.ReadN(2 + big.size());
  EXPECT_TRUE(SameBytes(back, "go" + big));
  rs = srv.Records();
  std::vector<size_t> sizes;
  size_t first = 0;
  for (size_t i = 0; i < rs.size(); ++i) {
    if (rs[i].body.empty()) continue;
    if (sizes.empty()) first = i;
    sizes.push_back(rs[i].body.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 65536, 34464}));
  ASSERT_LT(first + 2, rs.size());
  EXPECT_TRUE(SameBytes(rs[first + 1].body + rs[first + 2].body, big));
  EXPECT_LT(Gap(rs, first + 1), 100ms);
  EXPECT_LT(Gap(rs, first + 2), 100ms);

  // After the traffic: immediate polls until one carries nothing, then 100 ms.
  auto idle_after = [first](const Records& r) {
    for (size_t i = first + 1; i < r.size(); ++i) {
      if (!Traffic(r[i])) return i;
    }
    return r.size();
  };
  ASSERT_TRUE(srv.WaitFor([&](const Records& r) { return idle_after(r) + 1 < r.size(); }));
  rs = srv.Records();
  const size_t j = idle_after(rs);
  // These polls follow answers that carried up to 64 KiB, and taking one in
  // can by itself outlast the 100 ms interval in a sanitizer build; so the
  // bound is what a client that had not started over would wait, at least
  // the 337 ms the idle phase above grew to. (Immediate against 100 ms is the
  // unit test's, with small answers.)
  for (size_t i = first + 1; i <= j; ++i) EXPECT_LT(Gap(rs, i), 337ms) << "request " << i;
  EXPECT_GE(Gap(rs, j + 1), 99ms);
  EXPECT_LT(Gap(rs, j + 1), 180ms);

  // A 70000-byte answer delivers its first 65536 bytes only.
  const std::string answer = PatternText(70000);
  srv.NextBody(answer);
  const std::string got = s.ReadN(65536);
  EXPECT_TRUE(SameBytes(got, answer.substr(0, 65536)));
  ASSERT_TRUE(s.WriteAll("END"));
  EXPECT_EQ(s.ReadN(3), "END");

  // A second connection is a second session.
  SocksStream s2(cli.SocksAddr(), "url=" + url);
  ASSERT_EQ(s2.Error(), "");
  ASSERT_TRUE(s2.WriteAll("two"));
  EXPECT_EQ(s2.ReadN(3), "two");

  std::set<std::string> sessions;
  for (const auto& r : srv.Records()) {
    sessions.insert(r.session);
    EXPECT_EQ(r.session.size(), 32u);
    EXPECT_FALSE(r.user_agent.has_value());
    EXPECT_EQ(r.target, "/poll");
    EXPECT_EQ(r.host, srv.Addr());
  }
  EXPECT_EQ(sessions.size(), 2u);

  s.Close();
  s2.Close();
  EXPECT_EQ(cli.Stop(), 0) << cli.Proc().Describe();
}

TEST(CourierLiteE2E, BadArgumentsAreRefused) {
  CourierClient cli;
  ASSERT_TRUE(cli.Ok()) << cli.Proc().Describe();
  for (const char* args : {"front=cdn.example", "url=ftp://example.com/"}) {
    SocksStream s(cli.SocksAddr(), args);
    EXPECT_EQ(s.Reply(), 0x01) << args << ": " << s.Error();
  }
  EXPECT_EQ(cli.Stop(), 0) << cli.Proc().Describe();
}

}  // namespace
}  // namespace vp::testing
