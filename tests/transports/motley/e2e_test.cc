// The built program in client mode, driven as Tor drives it, carrying
// streams to the tests' own motley bridge on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/base32.h"
#include "crypto/random.h"
#include "net/address.h"
#include "net/dialer.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/pt.h"
#include "support/run.h"
#include "support/stream.h"
#include "test_server.h"

namespace vp::transports::motley {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::B;
using testing::Bytes;
using testing::Hello;
using testing::TestServer;
using testing::TestSession;
using vp::testing::ReadN;
using vp::testing::WriteAll;

TEST(MotleyEndToEnd, TicketFromOneConnectionOpensTheNext) {
  vp::testing::ScratchDir dir;
  const std::string state_dir = dir.Join("pt_state");
  auto client = vp::testing::StartPt(
      dir, "pt_state",
      {{"TOR_PT_CLIENT_TRANSPORTS", "motley"}, {"TOR_PT_STATE_LOCATION", state_dir + "/"}},
      "CMETHODS DONE\n");
  vp::testing::Process& p = *client.proc;
  ASSERT_EQ(client.lines.back(), "CMETHODS DONE") << p.Describe();
  const std::string socks = client.AddrOf("CMETHOD", "motley");
  ASSERT_FALSE(socks.empty()) << p.Describe();

  testing::Secret k_b;
  crypto::RandomBytes(k_b);
  const std::string args = "password=" + Base32Encode(k_b);
  const std::string ticket_file = state_dir + "/motley_tickets.json";

  vp::testing::RunCo([&]() -> asio::awaitable<void> {
    TestServer server(co_await asio::this_coro::executor, k_b);
    {
      auto [c, s] =
          co_await (vp::testing::SocksDial(socks, server.Addr(), args) && server.AcceptAndReply());
      CO_ASSERT(c.has_value() && s.has_value());
      EXPECT_EQ((*s)->ClientHello().kind, Hello::kUniformDh);
      CO_ASSERT((co_await WriteAll(**c, B("hello bridge"))).has_value());
      EXPECT_EQ(co_await (*s)->ReadData(12), B("hello bridge"));
      Bytes wire = (*s)->IssueTicket();
      Bytes data = (*s)->Codec().Data(B("hello client"), 5);
      wire.insert(wire.end(), data.begin(), data.end());
      CO_ASSERT((co_await (*s)->Send(wire)).has_value());
      // The ticket packet came first, so it is stored before this arrives.
      EXPECT_EQ(co_await ReadN(**c, 12), B("hello client"));
    }
    auto text = vp::testing::ReadWholeFile(ticket_file);
    CO_ASSERT(text.has_value());
    const std::string head = "{\"" + server.Addr() + "\":{\"key-ticket\":\"";
    EXPECT_TRUE(text->starts_with(head)) << *text;
    EXPECT_EQ(text->size(), head.size() + 232 + 13 + 10 + 2) << *text;
    struct stat st {};
    CO_ASSERT(::stat(ticket_file.c_str(), &st) == 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Back to back: the first to ask takes the ticket and needs no reply
    // from the bridge before its SOCKS request succeeds; the other runs
    // the key exchange.
    auto [a, b, sa, sb] = co_await (vp::testing::SocksDial(socks, server.Addr(), args) &&
                                    vp::testing::SocksDial(socks, server.Addr(), args) &&
                                    server.AcceptAndReply() && server.AcceptAndReply());
    CO_ASSERT(a.has_value() && b.has_value() && sa.has_value() && sb.has_value());
    CO_ASSERT(((*sa)->ClientHello().kind == Hello::kTicket) !=
              ((*sb)->ClientHello().kind == Hello::kTicket));
    EXPECT_EQ(vp::testing::ReadWholeFile(ticket_file), "{}");
    for (auto* s : {&*sa, &*sb}) {
      // Each bridge session talks to one of the two SOCKS connections; find
      // which by the data.
      CO_ASSERT((co_await (*s)->Send((*s)->Codec().Data(B("which")))).has_value());
    }
    auto ra = co_await ReadN(**a, 5), rb = co_await ReadN(**b, 5);
    EXPECT_EQ(ra, B("which"));
    EXPECT_EQ(rb, B("which"));
    CO_ASSERT((co_await WriteAll(**a, B("from a"))).has_value());
    CO_ASSERT((co_await WriteAll(**b, B("from b"))).has_value());
    auto da = co_await (*sa)->ReadData(6), db = co_await (*sb)->ReadData(6);
    CO_ASSERT(da.has_value() && db.has_value());
    EXPECT_TRUE((*da == B("from a") && *db == B("from b")) ||
                (*da == B("from b") && *db == B("from a")));
  }());

  p.CloseStdin();
  EXPECT_EQ(p.Wait(5s), 0) << p.Describe();
}

}  // namespace
}  // namespace vp::transports::motley
