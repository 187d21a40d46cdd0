// ConnStream hands the HTTP and TLS layers an Asio stream over a net::Conn;
// a connection that throws must look like a failed stream, not a stalled one.
#include "transports/courierlite/conn_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "support/loopback.h"
#include "support/run.h"

namespace vp::transports::courierlite {
namespace {

class ThrowingConn final : public net::WrappedConn {
 public:
  using WrappedConn::WrappedConn;
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t>) override {
    throw std::runtime_error("read blew up");
    co_return 0;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t>) override {
    throw std::runtime_error("write blew up");
    co_return 0;
  }
};

TEST(ConnStream, AnExceptionIsAFailureNotAnEmptyTransfer) {
  vp::testing::RunCo([]() -> asio::awaitable<void> {
    auto [a, b] = co_await vp::testing::LoopbackPair();
    ConnStream s(std::make_shared<ThrowingConn>(a), co_await asio::this_coro::executor);
    uint8_t buf[16] = {};
    auto [rec, rn] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(rec, asio::error::connection_reset);
    EXPECT_EQ(rn, 0u);
    CO_ASSERT(s.LastError().has_value());
    EXPECT_EQ(s.LastError()->Message(), "read blew up");
    auto [wec, wn] =
        co_await s.async_write_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(wec, asio::error::connection_reset);
    EXPECT_EQ(wn, 0u);
    EXPECT_EQ(s.LastError()->Message(), "write blew up");
    a->Close();
    b->Close();
  }());
}

}  // namespace
}  // namespace vp::transports::courierlite
