#include "lib/extorport.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <fstream>

#include "common/csrand/csrand.h"
#include "crypto/hmac.h"
#include "net/address.h"
#include "net/listener.h"
#include "support/process.h"
#include "support/run.h"

namespace vp::lib {
namespace {

using vp::testing::RunCo;
using Bytes = std::vector<uint8_t>;
using namespace asio::experimental::awaitable_operators;

AuthCookie CookieOf(uint8_t fill) {
  AuthCookie c;
  c.fill(fill);
  c[31] = 0x42;
  return c;
}

void WriteFile(const std::string& path, std::string_view contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}
std::string CookieFile(const AuthCookie& c) {
  return std::string(kAuthCookieHeader) + std::string(c.begin(), c.end());
}

// Tor's side of the Extended ORPort, with ways to misbehave.
enum class Tor { kGood, kWrongHash, kReject, kDeny, kUnknown, kTypes256, kNoType1, kLongTypeList };
struct Seen {
  std::vector<std::pair<uint16_t, std::string>> cmds;
};

asio::awaitable<void> FakeTor(net::ConnPtr c, AuthCookie cookie, Tor mode, Seen& seen) {
  Bytes types = {0x03, 0x01, 0x00};
  if (mode == Tor::kTypes256) types.assign(256, 0x02);
  if (mode == Tor::kNoType1) types = {0x02, 0x00};
  if (mode == Tor::kLongTypeList) {
    types.assign(254, 0x02);
    types.push_back(0x01);
    types.push_back(0x00);
  }
  if (!(co_await c->Write(types))) co_return;
  std::array<uint8_t, 33> hello;
  if (!(co_await net::ReadFull(*c, hello))) co_return;
  EXPECT_EQ(hello[0], 0x01);
  ExtOrNonce client_nonce, server_nonce;
  std::copy(hello.begin() + 1, hello.end(), client_nonce.begin());
  (void)common::csrand::Bytes(server_nonce);
  ExtOrHash sh = ComputeExtOrHash(cookie, kServerHashText, client_nonce, server_nonce);
  if (mode == Tor::kWrongHash) sh[7] ^= 1;
  Bytes answer(sh.begin(), sh.end());
  answer.insert(answer.end(), server_nonce.begin(), server_nonce.end());
  if (!(co_await c->Write(answer))) co_return;
  ExtOrHash ch;
  if (!(co_await net::ReadFull(*c, ch))) co_return;
  bool good = ch == ComputeExtOrHash(cookie, kClientHashText, client_nonce, server_nonce);
  EXPECT_TRUE(good);
  uint8_t status = (good && mode != Tor::kReject) ? 1 : 0;
  if (!(co_await c->Write(std::span(&status, 1)))) co_return;
  for (;;) {
    std::array<uint8_t, 4> head;
    if (!(co_await net::ReadFull(*c, head))) co_return;
    uint16_t cmd = uint16_t(head[0] << 8 | head[1]);
    std::string body(size_t(head[2] << 8 | head[3]), '\0');
    if (!body.empty() &&
        !(co_await net::ReadFull(
            *c, std::span(reinterpret_cast<uint8_t*>(body.data()), body.size())))) {
      co_return;
    }
    seen.cmds.emplace_back(cmd, body);
    if (cmd == kExtOrCmdDone) break;
  }
  uint16_t reply = mode == Tor::kDeny      ? kExtOrCmdDeny
                   : mode == Tor::kUnknown ? 0x1234
                                           : kExtOrCmdOkay;
  const uint8_t frame[] = {uint8_t(reply >> 8), uint8_t(reply), 0, 2, 'h', 'i'};
  if (!(co_await c->Write(frame))) co_return;
  // Then the ORPort: echo what comes.
  uint8_t buf[64];
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r || !(co_await c->Write(std::span(buf, *r)))) co_return;
  }
}

struct Outcome {
  Result<void> conn = Fail("not run");  // the connection stays inside RunCo
  Seen seen;
  std::string echoed;
};

// ConnectToTor against the fake; a successful connection is checked to
// carry bytes both ways afterwards.
Outcome RunAgainst(Tor mode, const AuthCookie& tor_cookie, const std::string& cookie_path) {
  return RunCo(
      [](Tor mode, AuthCookie tor_cookie, std::string cookie_path) -> asio::awaitable<Outcome> {
        auto ex = co_await asio::this_coro::executor;
        auto ln = *net::Listener::Listen(ex, *net::ParseEndpoint("127.0.0.1:0"));
        pt::ServerConfig info;
        info.extended_or_addr = ln->Endpoint();
        info.auth_cookie_path = cookie_path;
        Outcome run;
        auto tor = [&]() -> asio::awaitable<void> {
          auto c = co_await ln->Accept(ex);
          if (c) co_await FakeTor(*c, tor_cookie, mode, run.seen);
        };
        auto us = [&]() -> asio::awaitable<void> {
          auto conn = co_await ConnectToTor(info, "192.0.2.7:5555", "brume");
          if (!conn) {
            run.conn = Fail(conn.error());
            co_return;
          }
          run.conn = {};
          const uint8_t ping[] = {'p', 'i', 'n', 'g'};
          EXPECT_TRUE(co_await (*conn)->Write(ping));
          std::array<uint8_t, 4> got;
          if (co_await net::ReadFull(**conn, got)) run.echoed.assign(got.begin(), got.end());
          (*conn)->Close();
        };
        co_await (tor() && us());
        co_return run;
      }(mode, tor_cookie, cookie_path));
}

class ExtOrPort : public ::testing::Test {
 protected:
  vp::testing::ScratchDir dir_;
  std::string path_ = dir_.Join("extended_orport_auth_cookie");
};

TEST_F(ExtOrPort, SafeCookieThenAddressAndTransport) {
  WriteFile(path_, CookieFile(CookieOf(7)));
  for (Tor mode : {Tor::kGood, Tor::kLongTypeList}) {
    Outcome r = RunAgainst(mode, CookieOf(7), path_);
    ASSERT_TRUE(r.conn.has_value()) << r.conn.error().Message();
    using Cmds = std::vector<std::pair<uint16_t, std::string>>;
    EXPECT_EQ(r.seen.cmds, (Cmds{{1, "192.0.2.7:5555"}, {2, "brume"}, {0, ""}}));
    EXPECT_EQ(r.echoed, "ping");
  }
}

TEST_F(ExtOrPort, CookieFileIsReadAnewForEachConnection) {
  WriteFile(path_, CookieFile(CookieOf(1)));
  EXPECT_TRUE(RunAgainst(Tor::kGood, CookieOf(1), path_).conn.has_value());
  // Tor restarted and wrote a new cookie.
  WriteFile(path_, CookieFile(CookieOf(2)));
  Outcome r = RunAgainst(Tor::kGood, CookieOf(2), path_);
  EXPECT_TRUE(r.conn.has_value()) << r.conn.error().Message();
}

TEST_F(ExtOrPort, TorMisbehaving) {
  WriteFile(path_, CookieFile(CookieOf(9)));
  struct Case {
    Tor mode;
    std::string err;
  };
  const Case cases[] = {
      {Tor::kWrongHash, "mismatch in server hash"},
      {Tor::kReject, "server rejected authentication"},
      {Tor::kDeny, "server returned DENY after our USERADDR and DONE"},
      {Tor::kUnknown, "server returned unknown command 0x1234 after our USERADDR and DONE"},
      {Tor::kTypes256, "read 256 auth types without seeing \\x00"},
      {Tor::kNoType1, "server didn't offer auth type 1"},
  };
  for (const auto& c : cases) {
    Outcome r = RunAgainst(c.mode, CookieOf(9), path_);
    ASSERT_FALSE(r.conn.has_value());
    EXPECT_EQ(r.conn.error().Message(), c.err);
  }
}

TEST_F(ExtOrPort, DamagedCookieFiles) {
  const std::string good = CookieFile(CookieOf(5));
  struct Case {
    std::string contents;
    std::string err;
  };
  const Case cases[] = {
      {good + "x", "file is longer than 64 bytes"},
      {good.substr(0, 63), "unexpected EOF"},
      {"", "EOF"},
      {"! Extended ORPort Auth Cookie ?\n" + good.substr(32), "missing auth cookie header"},
  };
  for (const auto& c : cases) {
    WriteFile(path_, c.contents);
    Outcome r = RunAgainst(Tor::kGood, CookieOf(5), path_);
    ASSERT_FALSE(r.conn.has_value());
    EXPECT_EQ(r.conn.error().Message(),
              "error reading TOR_PT_AUTH_COOKIE_FILE \"" + path_ + "\": " + c.err);
  }
  Outcome missing = RunAgainst(Tor::kGood, CookieOf(5), dir_.Join("absent"));
  ASSERT_FALSE(missing.conn.has_value());
  EXPECT_TRUE(missing.conn.error().Message().starts_with("error reading TOR_PT_AUTH_COOKIE_FILE"));
}

TEST_F(ExtOrPort, TorNotListeningAndPlainORPort) {
  RunCo([](std::string path) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A port that was just in use and now refuses.
    auto closed = *net::Listener::Listen(ex, *net::ParseEndpoint("127.0.0.1:0"));
    pt::ServerConfig info;
    info.extended_or_addr = closed->Endpoint();
    info.auth_cookie_path = path;
    closed->Close();
    auto r = co_await ConnectToTor(info, "192.0.2.7:5555", "brume");
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().Kind(), ErrorKind::kOp);
    EXPECT_EQ(r.error().Errno(), ECONNREFUSED);

    // Without a cookie path the ORPort is dialled in plain: the first bytes
    // Tor sees are the caller's.
    auto orport = *net::Listener::Listen(ex, *net::ParseEndpoint("127.0.0.1:0"));
    pt::ServerConfig plain;
    plain.or_addr = orport->Endpoint();
    plain.extended_or_addr = info.extended_or_addr;
    auto [c, s] = co_await (ConnectToTor(plain, "192.0.2.7:5555", "brume") && orport->Accept(ex));
    CO_ASSERT(c.has_value() && s.has_value());
    const uint8_t x[] = {'x'};
    EXPECT_TRUE(co_await (*c)->Write(x));
    uint8_t got = 0;
    EXPECT_TRUE(co_await net::ReadFull(**s, std::span(&got, 1)));
    EXPECT_EQ(got, 'x');
  }(path_));
}

TEST(ExtOrPortFrames, CommandsAndReplies) {
  auto f = ExtOrCommand(kExtOrCmdTransport, "brume");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, (Bytes{0, 2, 0, 5, 'b', 'r', 'u', 'm', 'e'}));
  EXPECT_EQ(*ExtOrCommand(kExtOrCmdDone, ""), (Bytes{0, 0, 0, 0}));
  EXPECT_TRUE(ExtOrCommand(kExtOrCmdUserAddr, std::string(65535, 'a')).has_value());
  auto big = ExtOrCommand(kExtOrCmdUserAddr, std::string(65536, 'a'));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "body length 65536 exceeds maximum of 65535");
  EXPECT_TRUE(ExtOrReplyStatus(0x1000).has_value());
  EXPECT_EQ(ExtOrReplyStatus(0x0001).error().Message(),
            "server returned unknown command 0x0001 after our USERADDR and DONE");
}

}  // namespace
}  // namespace vp::lib
