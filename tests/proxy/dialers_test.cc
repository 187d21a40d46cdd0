// The proxy dialers against scripted proxies of our own on loopback: the
// exact bytes they send, how they take each kind of answer, and that nothing
// of the tunnel is lost or reordered.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>

#include "net/address.h"
#include "net/dialer.h"
#include "net/listener.h"
#include "proxy/dialer.h"
#include "proxy/harness.h"
#include "proxy/http.h"
#include "proxy/socks4.h"
#include "proxy/socks5.h"
#include "pt/proxy_uri.h"
#include "support/run.h"

namespace vp::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vp::testing::RunCo;

std::vector<uint8_t> B(std::string_view s) {
  return {s.begin(), s.end()};
}
std::string S(std::span<const uint8_t> b) {
  return {b.begin(), b.end()};
}

// One scripted exchange: read until `done` says the request is complete,
// answer with `reply` in one write, optionally write `later` once the client
// has sent something more, then echo until the client closes.
struct Script {
  std::function<bool(const std::string&)> done;
  std::string reply;
  std::string later;
  bool close_after_reply = false;
};

std::shared_ptr<const Script> MakeScript(Script s) {
  return std::make_shared<const Script>(std::move(s));
}

struct FakeState {
  std::string received;
  bool saw_close = false;  // the dialer closed its end
  bool finished = false;
  bool later_sent = false;
};

// (The script travels by pointer: g++ 12 mishandles aggregates passed by
// value into coroutines.)
asio::awaitable<void> ServeOne(std::shared_ptr<net::Listener> l, std::shared_ptr<const Script> sp,
                               std::shared_ptr<FakeState> st) {
  const Script& script = *sp;
  auto ex = co_await asio::this_coro::executor;
  auto c = co_await l->Accept(ex);
  if (!c) co_return;
  net::ConnPtr conn = *c;
  uint8_t buf[1024];
  while (!script.done(st->received)) {
    auto r = co_await conn->Read(buf);
    if (!r) {
      st->saw_close = true;
      st->finished = true;
      co_return;
    }
    st->received.append(reinterpret_cast<char*>(buf), *r);
  }
  if (!script.reply.empty()) co_await conn->Write(B(script.reply));
  if (script.close_after_reply) {
    conn->Close();
    st->finished = true;
    co_return;
  }
  if (!script.later.empty()) {
    if (!co_await conn->Read(buf)) co_return;
    co_await conn->Write(B(script.later));
    st->later_sent = true;
  }
  for (;;) {
    auto r = co_await conn->Read(buf);
    if (!r) break;
    co_await conn->Write(std::span<const uint8_t>(buf, *r));
  }
  st->saw_close = true;
  st->finished = true;
  conn->Close();
}

struct Fake {
  std::string addr;
  std::shared_ptr<FakeState> state;
};

asio::awaitable<Fake> StartFake(std::shared_ptr<const Script> script) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<net::Listener> l =
      std::move(*net::Listener::Listen(ex, *net::ParseEndpoint("127.0.0.1:0")));
  auto st = std::make_shared<FakeState>();
  asio::co_spawn(ex, ServeOne(l, script, st), asio::detached);
  co_return Fake{l->Addr(), st};
}

// Waits for the fake proxy to see the end of the exchange.
asio::awaitable<bool> Finished(const FakeState& st) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 200 && !st.finished; ++i) {
    asio::steady_timer t(ex, 5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return st.finished;
}

// A direct dialer that counts its dials.
net::DialFunc CountingDialer(std::shared_ptr<int> count) {
  return [count](std::string network, std::string addr) {
    ++*count;
    return net::DialTcp(std::move(network), std::move(addr));
  };
}

using pt::ProxyUri;

ProxyUri UriFor(const std::string& text) {
  auto u = pt::ParseProxyUri(text);
  EXPECT_TRUE(u.has_value()) << text << ": " << (u ? "" : u.error().Message());
  return u.value_or(ProxyUri{});
}

asio::awaitable<std::string> ReadSome(net::Conn& c, size_t max = 64) {
  std::vector<uint8_t> buf(max);
  auto r = co_await c.Read(buf);
  if (!r) co_return "<error: " + r.error().Message() + ">";
  co_return S(std::span(buf.data(), *r));
}

bool HaveHead(const std::string& s) {
  return s.find("\r\n\r\n") != std::string::npos;
}

// ---- SOCKS4 ----

TEST(ProxySocks4, RequestBytes) {
  struct Case {
    std::string network, addr, user;
    std::vector<uint8_t> want;  // empty: an error
    std::string err;
  };
  const std::vector<Case> cases = {
      {"tcp",
       "192.0.2.1:443",
       "u",
       {0x04, 0x01, 0x01, 0xBB, 0xC0, 0x00, 0x02, 0x01, 0x75, 0x00},
       ""},
      {"tcp", "192.0.2.1:443", "", {0x04, 0x01, 0x01, 0xBB, 0xC0, 0x00, 0x02, 0x01, 0x00}, ""},
      {"tcp4",
       "[::ffff:192.0.2.1]:443",
       "",
       {0x04, 0x01, 0x01, 0xBB, 0xC0, 0x00, 0x02, 0x01, 0x00},
       ""},
      {"tcp", "10.0.0.1:0", "", {0x04, 0x01, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x00}, ""},
      {"tcp6", "192.0.2.1:443", "", {}, "invalid network type"},
      {"udp", "192.0.2.1:443", "", {}, "invalid network type"},
      {"tcp", "[2001:db8::1]:443", "", {}, "destination address is not IPv4"},
      {"tcp", "bridge.example:443", "", {}, "failed to parse destination IP"},
      {"tcp",
       "192.0.2.1:65536",
       "",
       {},
       "strconv.ParseUint: parsing \"65536\": value out of range"},
      {"tcp", "192.0.2.1:x", "", {}, "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"tcp", "192.0.2.1", "", {}, "address 192.0.2.1: missing port in address"},
      {"tcp", "192.0.2.1:443", std::string("a\0b", 3), {}, "SOCKS4 username contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.addr);
    auto r = Socks4Request(c.network, c.addr, c.user);
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(ProxySocks4, Replies) {
  struct Case {
    std::vector<uint8_t> reply;
    std::string err;  // empty: the tunnel opens
  };
  const std::vector<Case> cases = {
      {{0x00, 0x5A, 0, 0, 0, 0, 0, 0}, ""},
      {{0x00, 0x5B, 0, 0, 0, 0, 0, 0}, "proxy error: request rejected or failed"},
      {{0x00, 0x5C, 0, 0, 0, 0, 0, 0},
       "proxy error: request rejected because SOCKS server cannot connect to identd on the client"},
      {{0x00, 0x5D, 0, 0, 0, 0, 0, 0},
       "proxy error: request rejected because the client program and identd report different "
       "user-ids"},
      {{0x00, 0x5E, 0, 0, 0, 0, 0, 0}, "proxy error: unknown failure code 5e"},
      {{0x00, 0x01, 0, 0, 0, 0, 0, 0}, "proxy error: unknown failure code 1"},
      {{0x04, 0x5A, 0, 0, 0, 0, 0, 0}, "proxy returned invalid SOCKS4 version"},
      {{0x00, 0x5A, 0}, "unexpected EOF"},
      {{}, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("reply of " + std::to_string(c.reply.size()) + " bytes: " + c.err);
    RunCo([](const Case& c) -> asio::awaitable<void> {
      auto script = MakeScript({[](const std::string& s) { return s.size() >= 10; }, S(c.reply), "",
                                c.reply.size() < 8});
      auto fake = co_await StartFake(script);
      Socks4Proxy p{fake.addr, "u", net::DirectDialer()};
      auto conn = co_await p.Dial("tcp", "192.0.2.1:443");
      EXPECT_EQ(fake.state->received, S(std::vector<uint8_t>{0x04, 0x01, 0x01, 0xBB, 0xC0, 0x00,
                                                             0x02, 0x01, 0x75, 0x00}));
      if (!c.err.empty()) {
        CO_ASSERT(!conn.has_value());
        EXPECT_EQ(conn.error().Message(), c.err);
        // The proxy connection is closed on the way out.
        EXPECT_TRUE(co_await Finished(*fake.state));
        co_return;
      }
      CO_ASSERT(conn.has_value());
      // The tunnel names the bridge, not the proxy every bridge shares.
      EXPECT_EQ((*conn)->RemoteAddr(), "192.0.2.1:443");
      co_await (*conn)->Write(B("ping"));
      EXPECT_EQ(co_await ReadSome(**conn), "ping");
      (*conn)->Close();
    }(c));
  }
}

TEST(ProxySocks4, NonIPv4TargetOpensNoConnection) {
  RunCo([]() -> asio::awaitable<void> {
    auto count = std::make_shared<int>(0);
    auto dial = NewDialer(UriFor("socks4a://u@127.0.0.1:9"), CountingDialer(count));
    CO_ASSERT(dial.has_value());
    auto r = co_await (*dial)("tcp", "[2001:db8::1]:443");
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().Message(), "destination address is not IPv4");
    EXPECT_EQ(*count, 0);
  }());
}

// ---- HTTP CONNECT ----

TEST(ProxyHttp, RequestBytes) {
  HttpProxy plain{"127.0.0.1:8080", false, "", "", nullptr};
  EXPECT_EQ(ConnectRequest(plain, "192.0.2.1:443"),
            "CONNECT 192.0.2.1:443 HTTP/1.1\r\nHost: 192.0.2.1:443\r\n\r\n");
  // Credentials of RFC 7617, section 2.
  auto with_auth = NewHttp(UriFor("http://Aladdin:open%20sesame@127.0.0.1:8080"), nullptr);
  EXPECT_EQ(ConnectRequest(with_auth, "[2001:db8::1]:443"),
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
  // A username alone still sends credentials, with an empty password.
  auto user_only = NewHttp(UriFor("http://u@127.0.0.1:8080"), nullptr);
  EXPECT_EQ(ConnectRequest(user_only, "192.0.2.1:1"),
            "CONNECT 192.0.2.1:1 HTTP/1.1\r\nHost: 192.0.2.1:1\r\n"
            "Proxy-Authorization: Basic dTo=\r\n\r\n");
}

TEST(ProxyHttp, TunnelBytesInSameSegmentComeFirst) {
  RunCo([]() -> asio::awaitable<void> {
    // Head and the first tunnel bytes in one write; more bytes follow in a
    // second write straight after.
    auto script =
        MakeScript({HaveHead, "HTTP/1.1 200 Connection established\r\n\r\nFIRST", "SECOND"});
    auto fake = co_await StartFake(script);
    auto dial = NewDialer(UriFor("http://" + fake.addr), net::DirectDialer());
    CO_ASSERT(dial.has_value());
    auto conn = co_await (*dial)("tcp", "192.0.2.7:443");
    CO_ASSERT(conn.has_value());
    EXPECT_EQ(fake.state->received,
              "CONNECT 192.0.2.7:443 HTTP/1.1\r\nHost: 192.0.2.7:443\r\n\r\n");
    EXPECT_EQ((*conn)->RemoteAddr(), "192.0.2.7:443");
    // Small reads drain the kept bytes piecewise, and never mix them with
    // bytes from the connection, even when those are already waiting.
    EXPECT_EQ(co_await ReadSome(**conn, 2), "FI");
    co_await (*conn)->Write(B("go"));
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 200 && !fake.state->later_sent; ++i) {
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(co_await ReadSome(**conn, 64), "RST");
    std::string rest;
    for (int i = 0; i < 10 && rest.size() < 6; ++i) rest += co_await ReadSome(**conn);
    EXPECT_EQ(rest, "SECOND");
    co_await (*conn)->Write(B("echo me"));
    std::string back;
    for (int i = 0; i < 10 && back.size() < 7; ++i) back += co_await ReadSome(**conn);
    EXPECT_EQ(back, "echo me");
    (*conn)->Close();
  }());
}

// Only the proxy may resolve a name target: a local lookup would leak it and
// fail where only the proxy can resolve.
TEST(ProxyHttp, NameTargetGoesToTheProxyUnresolved) {
  RunCo([]() -> asio::awaitable<void> {
    auto script = MakeScript({HaveHead, "HTTP/1.1 200 Connection established\r\n\r\n"});
    auto fake = co_await StartFake(script);
    auto dial = NewDialer(UriFor("http://" + fake.addr), net::DirectDialer());
    CO_ASSERT(dial.has_value());
    auto conn = co_await (*dial)("tcp", "only-the-proxy-knows.invalid:443");
    CO_ASSERT(conn.has_value());
    EXPECT_EQ(fake.state->received,
              "CONNECT only-the-proxy-knows.invalid:443 HTTP/1.1\r\n"
              "Host: only-the-proxy-knows.invalid:443\r\n\r\n");
    EXPECT_EQ((*conn)->RemoteAddr(), "only-the-proxy-knows.invalid:443");
    (*conn)->Close();
  }());
}

// A status line may end right after the code.
TEST(ProxyHttp, StatusWithoutReasonIsAccepted) {
  for (std::string head :
       {"HTTP/1.1 200\r\n\r\n", "HTTP/1.0 200\r\nVia: x\r\n\r\n", "HTTP/1.1 200 \r\n\r\n"}) {
    SCOPED_TRACE(head);
    RunCo([](std::string head) -> asio::awaitable<void> {
      auto script = MakeScript({HaveHead, head + "XY"});
      auto fake = co_await StartFake(script);
      HttpProxy p{fake.addr, false, "", "", net::DirectDialer()};
      auto conn = co_await p.Dial("tcp", "192.0.2.1:443");
      CO_ASSERT(conn.has_value());
      EXPECT_EQ(co_await ReadSome(**conn), "XY");
      (*conn)->Close();
    }(head));
  }
}

TEST(ProxyHttp, HeadSplitAcrossSegments) {
  RunCo([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<net::Listener> l =
        std::move(*net::Listener::Listen(ex, *net::ParseEndpoint("127.0.0.1:0")));
    asio::co_spawn(
        ex,
        [](std::shared_ptr<net::Listener> l) -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          auto c = co_await l->Accept(ex);
          if (!c) co_return;
          uint8_t buf[512];
          co_await (*c)->Read(buf);
          for (std::string piece : {"HTTP/1.1 20", "0 OK\r\nVia: x\r", "\n\r\nXY"}) {
            co_await (*c)->Write(B(piece));
            asio::steady_timer t(ex, 10ms);
            co_await t.async_wait(asio::use_awaitable);
          }
          co_await (*c)->Read(buf);
        }(l),
        asio::detached);
    HttpProxy p{l->Addr(), false, "", "", net::DirectDialer()};
    auto conn = co_await p.Dial("tcp", "192.0.2.1:80");
    CO_ASSERT(conn.has_value());
    EXPECT_EQ(co_await ReadSome(**conn), "XY");
    (*conn)->Close();
  }());
}

TEST(ProxyHttp, Refusals) {
  struct Case {
    std::string reply;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
       "realm=\"p\"\r\nContent-Length: 5\r\n\r\nnope!",
       "proxy error: 407 Proxy Authentication Required"},
      {"HTTP/1.0 403 Forbidden\r\nConnection: close\r\n\r\n", "proxy error: 403 Forbidden"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "proxy error: 204 No Content"},
      // The reason is the proxy's own, never a stock phrase; none is none.
      {"HTTP/1.1 502 \r\n\r\n", "proxy error: 502"},
      {"HTTP/1.1 404\r\n\r\n", "proxy error: 404"},
      {"HTTP/1.1 403 Go away now\r\n\r\n", "proxy error: 403 Go away now"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP response: bad version"},
      {"HTTP/1.1 200 OK\r\n", "unexpected EOF"},
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    RunCo([](const Case& c) -> asio::awaitable<void> {
      auto script = MakeScript({HaveHead, c.reply, "", true});
      auto fake = co_await StartFake(script);
      HttpProxy p{fake.addr, false, "", "", net::DirectDialer()};
      auto conn = co_await p.Dial("tcp", "192.0.2.1:443");
      CO_ASSERT(!conn.has_value());
      EXPECT_EQ(conn.error().Message(), c.err);
    }(c));
  }
}

TEST(ProxyHttp, RefusalClosesTheProxyConnection) {
  RunCo([]() -> asio::awaitable<void> {
    // The proxy keeps its end open after the 407; the dialer must close it.
    auto script = MakeScript(
        {HaveHead, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"});
    auto fake = co_await StartFake(script);
    HttpProxy p{fake.addr, false, "", "", net::DirectDialer()};
    auto conn = co_await p.Dial("tcp", "192.0.2.1:443");
    CO_ASSERT(!conn.has_value());
    EXPECT_TRUE(co_await Finished(*fake.state));
    EXPECT_TRUE(fake.state->saw_close);
  }());
}

TEST(ProxyHttp, TargetThatIsNotAnAuthority) {
  for (std::string ok : {"192.0.2.1:443", "[2001:db8::1]:443", "bridge.example:443",
                         "xn--bcher-kva.example:1", "a%41b:80", "_x.example:0"}) {
    EXPECT_TRUE(CheckConnectTarget(ok).has_value()) << ok;
  }
  for (std::string bad : {std::string("a\r\nX-Injected: 1\r\n\r\nb:80"), std::string("evil\r\n:80"),
                          std::string("a b:80"), std::string("a\tb:80"), std::string("a\nb:80"),
                          std::string("a\0b:80", 6), std::string("a@b:80"), std::string("a/b:80"),
                          std::string("a?b:80"), std::string("a\x80:80"), std::string("a%4:80"),
                          std::string("[::1%lo]:80"), std::string("[bogus]:80"), std::string(":80"),
                          std::string("a:"), std::string("a:99999"), std::string("a:8x"),
                          std::string("192.0.2.1:443\r\n"), std::string("noport")}) {
    auto r = CheckConnectTarget(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Kind(), ErrorKind::kAddr);
    EXPECT_EQ(r.error().Message().find_first_of("\r\n"), std::string::npos);
  }
  RunCo([]() -> asio::awaitable<void> {
    auto count = std::make_shared<int>(0);
    auto dial = NewDialer(UriFor("http://127.0.0.1:9"), CountingDialer(count));
    auto r = co_await (*dial)("tcp", "bridge\r\nX-Injected: 1:443");
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().Data().cause->message, "invalid CONNECT target");
    EXPECT_EQ(*count, 0);  // nothing was sent anywhere
  }());
}

TEST(ProxyHttp, UnreachableProxyKeepsTheSystemCause) {
  RunCo([]() -> asio::awaitable<void> {
    vp::testing::ClosedPort closed;
    auto dial = NewDialer(UriFor("http://" + closed.Addr()), net::DirectDialer());
    auto r = co_await (*dial)("tcp", "192.0.2.1:443");
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().Kind(), ErrorKind::kOp);
    EXPECT_EQ(r.error().Errno(), ECONNREFUSED);
  }());
}

// ---- SOCKS5 ----

TEST(ProxySocks5, WireMessages) {
  // Message layouts of RFC 1928 sections 3 and 4, and RFC 1929 section 2.
  EXPECT_EQ(socks5::Greeting(std::nullopt), (std::vector<uint8_t>{0x05, 0x01, 0x00}));
  EXPECT_EQ(socks5::Greeting(Socks5Auth{"u", "p"}), (std::vector<uint8_t>{0x05, 0x02, 0x00, 0x02}));
  EXPECT_EQ(socks5::UserPassRequest({"ab", "xyz"}),
            (std::vector<uint8_t>{0x01, 0x02, 'a', 'b', 0x03, 'x', 'y', 'z'}));
  EXPECT_EQ(*socks5::ConnectRequest("192.0.2.1:443"),
            (std::vector<uint8_t>{0x05, 0x01, 0x00, 0x01, 0xC0, 0x00, 0x02, 0x01, 0x01, 0xBB}));
  EXPECT_EQ(*socks5::ConnectRequest("[2001:db8::1]:80"),
            (std::vector<uint8_t>{0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0,    0,   0, 0,
                                  0,    0,    0,    0,    0,    0,    0,    0x01, 0x00, 0x50}));
  EXPECT_EQ(*socks5::ConnectRequest("ex.example:8080"),
            (std::vector<uint8_t>{0x05, 0x01, 0x00, 0x03, 10, 'e', 'x', '.', 'e', 'x', 'a', 'm',
                                  'p', 'l', 'e', 0x1F, 0x90}));
  EXPECT_FALSE(socks5::ConnectRequest(std::string(256, 'a') + ":1").has_value());
  EXPECT_FALSE(socks5::ConnectRequest("a:70000").has_value());
}

TEST(ProxySocks5, Replies) {
  struct Case {
    std::string uri;
    std::vector<std::string> answers;  // method choice [, auth status], connect reply + tunnel
    std::string err;                   // empty: the tunnel opens and "TUNNEL" is read first
  };
  const std::string ok4 = S(std::vector<uint8_t>{5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});
  const std::string ok_name = S(std::vector<uint8_t>{5, 0, 0, 3, 3, 'a', 'b', 'c', 0x04, 0x38});
  const std::string ok6 =
      S(std::vector<uint8_t>{5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1});
  const std::string none = S(std::vector<uint8_t>{5, 0});
  const std::string user_pass = S(std::vector<uint8_t>{5, 2});
  const std::vector<Case> cases = {
      {"socks5://127.0.0.1:1", {none, ok4 + "TUNNEL"}, ""},
      {"socks5://127.0.0.1:1", {none, ok_name + "TUNNEL"}, ""},
      {"socks5://127.0.0.1:1", {none, ok6 + "TUNNEL"}, ""},
      {"socks5://u:p@127.0.0.1:1", {user_pass, S(std::vector<uint8_t>{1, 0}), ok4 + "TUNNEL"}, ""},
      {"socks5://u:p@127.0.0.1:1", {none, ok4 + "TUNNEL"}, ""},
      {"socks5://u:p@127.0.0.1:1",
       {user_pass, S(std::vector<uint8_t>{1, 1})},
       "username/password authentication failed"},
      {"socks5://127.0.0.1:1",
       {S(std::vector<uint8_t>{5, 0xff})},
       "no acceptable authentication methods"},
      {"socks5://127.0.0.1:1", {user_pass}, "unsupported authentication method 2"},
      {"socks5://127.0.0.1:1", {S(std::vector<uint8_t>{4, 0})}, "unexpected protocol version 4"},
      {"socks5://127.0.0.1:1",
       {none, S(std::vector<uint8_t>{5, 5, 0, 1, 0, 0, 0, 0, 0, 0})},
       "connection refused"},
      {"socks5://127.0.0.1:1",
       {none, S(std::vector<uint8_t>{5, 4, 0, 1, 0, 0, 0, 0, 0, 0})},
       "host unreachable"},
      {"socks5://127.0.0.1:1",
       {none, S(std::vector<uint8_t>{5, 0, 0, 9, 0, 0, 0, 0, 0, 0})},
       "unknown address type 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri + " " + c.err);
    RunCo([](const Case& c) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      std::shared_ptr<net::Listener> l =
          std::move(*net::Listener::Listen(ex, *net::ParseEndpoint("127.0.0.1:0")));
      // Each answer goes out once a message of the client has arrived.
      asio::co_spawn(
          ex,
          [](std::shared_ptr<net::Listener> l,
             std::vector<std::string> answers) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto conn = co_await l->Accept(ex);
            if (!conn) co_return;
            uint8_t buf[512];
            for (const auto& a : answers) {
              if (!co_await (*conn)->Read(buf)) co_return;
              co_await (*conn)->Write(B(a));
            }
            co_await (*conn)->Read(buf);
          }(l, c.answers),
          asio::detached);
      auto uri = UriFor(c.uri);
      uri.host_port = l->Addr();
      auto dial = NewDialer(uri, net::DirectDialer());
      auto r = co_await (*dial)("tcp", "192.0.2.1:443");
      if (!c.err.empty()) {
        CO_ASSERT(!r.has_value());
        const auto& e = r.error();
        EXPECT_EQ(e.Kind(), ErrorKind::kOp);
        EXPECT_EQ(e.Data().op, "socks connect");
        EXPECT_EQ(e.Data().cause->message, c.err);
        EXPECT_EQ(e.Errno(), 0);  // so Tor is told 0x01, a general failure
        co_return;
      }
      CO_ASSERT(r.has_value());
      EXPECT_EQ((*r)->RemoteAddr(), "192.0.2.1:443");
      EXPECT_EQ(co_await ReadSome(**r), "TUNNEL");
      (*r)->Close();
    }(c));
  }
}

TEST(ProxyDialer, SchemeTable) {
  for (std::string s : {"http", "socks4a", "socks5"}) {
    EXPECT_TRUE(NewDialer(UriFor(s + "://127.0.0.1:1"), net::DirectDialer()).has_value()) << s;
  }
  ProxyUri other = UriFor("http://127.0.0.1:1");
  other.scheme = "https";
  EXPECT_FALSE(NewDialer(other, net::DirectDialer()).has_value());
}

}  // namespace
}  // namespace vp::proxy
