// Closing a motley connection as the relay does: from another task while a
// Read waits on the bridge.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base32.h"
#include "crypto/random.h"
#include "support/process.h"
#include "support/run.h"
#include "test_server.h"
#include "transports/motley/motley.h"

namespace vp::transports::motley {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::Bytes;
using vp::testing::RunCo;

asio::awaitable<void> CloseSoon(net::ConnPtr c) {
  asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
  co_await t.async_wait(asio::use_awaitable);
  c->Close();
}

asio::awaitable<void> CloseWhileReading(base::ClientFactoryPtr factory, testing::Secret k_b,
                                        base::ParsedArgsPtr parsed) {
  testing::TestServer server(co_await asio::this_coro::executor, k_b,
                             testing::TestServer::Wire::kMemory);
  auto [c, s] = co_await (factory->Dial("tcp", server.Addr(), server.Dialer(), parsed) &&
                          server.AcceptAndReply());
  CO_ASSERT(c.has_value() && s.has_value());

  // Whether the close lands before or during the read, the read fails.
  Bytes buf(64);
  auto r = co_await ((*c)->Read(buf) && CloseSoon(*c));
  EXPECT_FALSE(r.has_value());
  (*c)->Close();  // a second close is harmless
  const Bytes one(1, 0x61);
  auto w = co_await (*c)->Write(one);
  EXPECT_FALSE(w.has_value());
  r = co_await (*c)->Read(buf);
  EXPECT_FALSE(r.has_value());

  // The bridge sees the stream end.
  Result<size_t> got = size_t{0};
  for (int i = 0; i < 10 && got; ++i) got = co_await (*s)->Conn()->Read(buf);
  EXPECT_FALSE(got.has_value());
}

TEST(MotleyClose, CloseEndsABlockedReadAndReachesTheBridge) {
  vp::testing::ScratchDir dir;
  testing::Secret k_b;
  crypto::RandomBytes(k_b);
  Args args;
  args.Add("password", Base32Encode(k_b));
  auto factory = NewTransport()->ClientFactory(dir.Path());
  ASSERT_TRUE(factory.has_value());
  auto parsed = (*factory)->ParseArgs(args);
  ASSERT_TRUE(parsed.has_value());
  RunCo(CloseWhileReading(*factory, k_b, *parsed));
}

}  // namespace
}  // namespace vp::transports::motley
