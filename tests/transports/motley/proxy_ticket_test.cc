// Tickets of two bridges reached through one upstream proxy stay apart: the
// store keys them by the bridge the tunnel reaches, not by the proxy.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base32.h"
#include "crypto/random.h"
#include "net/address.h"
#include "net/dialer.h"
#include "net/listener.h"
#include "proxy/dialer.h"
#include "pt/proxy_uri.h"
#include "support/process.h"
#include "support/run.h"
#include "test_server.h"
#include "transports/motley/motley.h"

namespace vp::transports::motley {
namespace {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::Bytes;
using testing::Hello;
using testing::TestServer;
using testing::TestSession;
using vp::testing::RunCo;

asio::awaitable<void> Pump(net::ConnPtr from, net::ConnPtr to) {
  Bytes buf(4096);
  for (;;) {
    auto n = co_await from->Read(buf);
    if (!n) break;
    if (!co_await to->Write(std::span(buf).first(*n))) break;
  }
  from->Close();
  to->Close();
}

// Both ends of every tunnel the proxy opened.
using Tunnels = std::vector<net::ConnPtr>;

// A SOCKS4 proxy for IPv4 targets that forwards each tunnel for real.
asio::awaitable<void> ServeSocks4(std::shared_ptr<net::Listener> l,
                                  std::shared_ptr<Tunnels> tunnels) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->Accept(ex);
    if (!c) co_return;
    net::ConnPtr client = *c;
    Bytes req;
    Bytes buf(256);
    while (req.size() < 9 || req.back() != 0) {
      auto n = co_await client->Read(buf);
      if (!n) co_return;
      req.insert(req.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    const std::string target = std::to_string(req[4]) + "." + std::to_string(req[5]) + "." +
                               std::to_string(req[6]) + "." + std::to_string(req[7]) + ":" +
                               std::to_string((req[2] << 8) | req[3]);
    auto up = co_await net::DialTcp("tcp", target);
    if (!up) co_return;
    tunnels->push_back(client);
    tunnels->push_back(*up);
    const Bytes granted = {0, 0x5A, 0, 0, 0, 0, 0, 0};
    if (!co_await client->Write(granted)) co_return;
    asio::co_spawn(ex, Pump(client, *up), asio::detached);
    asio::co_spawn(ex, Pump(*up, client), asio::detached);
  }
}

// Closes every tunnel after a while, so that a bridge waiting for a hello
// it does not know gives up.
asio::awaitable<void> Watchdog(std::shared_ptr<Tunnels> tunnels) {
  asio::steady_timer t(co_await asio::this_coro::executor, 5s);
  co_await t.async_wait(asio::use_awaitable);
  for (auto& c : *tunnels) c->Close();
}

asio::awaitable<Result<std::unique_ptr<TestSession>>> AcceptWithin(
    TestServer& server, std::shared_ptr<Tunnels> tunnels) {
  auto r = co_await (server.AcceptAndReply() || Watchdog(tunnels));
  if (r.index() == 1) co_return Fail("the bridge saw no hello it knows");
  co_return std::move(std::get<0>(r));
}

struct Env {
  base::ClientFactoryPtr factory;
  Args args;
  testing::Secret k_b;
  fs::path dir;
};

asio::awaitable<void> TwoBridgesBehindOneProxy(std::shared_ptr<Env> env) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<net::Listener> proxy =
      std::move(*net::Listener::Listen(ex, *net::ParseEndpoint("127.0.0.1:0")));
  auto tunnels = std::make_shared<Tunnels>();
  asio::co_spawn(ex, ServeSocks4(proxy, tunnels), asio::detached);
  // However the test ends, the proxy and its tunnels go with it.
  struct Closer {
    std::shared_ptr<net::Listener> proxy;
    std::shared_ptr<Tunnels> tunnels;
    ~Closer() {
      proxy->Close();
      for (auto& c : *tunnels) c->Close();
    }
  } closer{proxy, tunnels};
  auto uri = pt::ParseProxyUri("socks4a://" + proxy->Addr());
  CO_ASSERT(uri.has_value());
  auto dialer = proxy::NewDialer(*uri, net::DirectDialer());
  CO_ASSERT(dialer.has_value());

  TestServer a(ex, env->k_b), b(ex, env->k_b);
  auto dial = [&](const TestServer& s) -> asio::awaitable<Result<net::ConnPtr>> {
    auto parsed = env->factory->ParseArgs(env->args);
    if (!parsed) co_return Fail(parsed.error());
    co_return co_await env->factory->Dial("tcp", s.Addr(), *dialer, *parsed);
  };

  // Bridge A hands out a ticket.
  {
    auto [c, s] = co_await (dial(a) && AcceptWithin(a, tunnels));
    CO_ASSERT(c.has_value() && s.has_value());
    const Bytes ticket = (*s)->IssueTicket();
    CO_ASSERT((co_await (*s)->Send(ticket)).has_value());
    const Bytes data = (*s)->Codec().Packet(0x01, Bytes{'x'});
    CO_ASSERT((co_await (*s)->Send(data)).has_value());
    Bytes one(1);
    auto r = co_await net::ReadFull(**c, one);
    CO_ASSERT(r.has_value());
    (*c)->Close();
  }
  std::ifstream in(env->dir / kTicketFileName);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(text.str().starts_with("{\"" + a.Addr() + "\":")) << text.str();

  // Bridge B, through the same proxy, gets a key exchange, not A's ticket.
  {
    auto [c, s] = co_await (dial(b) && AcceptWithin(b, tunnels));
    CO_ASSERT(c.has_value());
    CO_ASSERT(s.has_value());
    EXPECT_EQ((*s)->ClientHello().kind, Hello::kUniformDh);
    (*c)->Close();
  }
  // A's ticket still opens the next connection to A.
  {
    auto [c, s] = co_await (dial(a) && AcceptWithin(a, tunnels));
    CO_ASSERT(c.has_value() && s.has_value());
    EXPECT_EQ((*s)->ClientHello().kind, Hello::kTicket);
    (*c)->Close();
  }
}

TEST(MotleyThroughProxy, TicketsOfTwoBridgesBehindOneProxyStayApart) {
  auto env = std::make_shared<Env>();
  vp::testing::ScratchDir scratch;
  env->dir = scratch.Path();
  crypto::RandomBytes(env->k_b);
  env->args.Add("password", Base32Encode(env->k_b));
  auto f = NewTransport()->ClientFactory(env->dir.string());
  ASSERT_TRUE(f.has_value());
  env->factory = *f;
  RunCo(TwoBridgesBehindOneProxy(env));
}

}  // namespace
}  // namespace vp::transports::motley
