// ConnStream hands the HTTP and TLS layers an Asio stream over a net::Conn;
// a connection that throws must look like a failed stream, not a stalled one.
#include "transports/courierlite/conn_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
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

// Counts the writes that reach the connection.
class CountingConn final : public net::WrappedConn {
 public:
  using WrappedConn::WrappedConn;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    ++writes;
    co_return co_await WrappedConn::Write(b);
  }
  int writes = 0;
};

// Each request, head and body, leaves in one write: with TCP_NODELAY each
// write is a segment, and the HTTP serializer hands over many small buffers.
TEST(ConnStream, RequestGoesOutInOneWrite) {
  vp::testing::RunCo([]() -> asio::awaitable<void> {
    auto [a, b] = co_await vp::testing::LoopbackPair();
    auto counting = std::make_shared<CountingConn>(a);
    ConnStream s(counting, co_await asio::this_coro::executor);
    namespace http = boost::beast::http;
    for (size_t body_size : {size_t{0}, size_t{700}}) {
      http::request<http::string_body> req{http::verb::post, "/poll", 11};
      req.set(http::field::host, "example.com");
      req.set(http::field::content_type, "application/octet-stream");
      req.set("X-Session", "0123456789abcdef");
      req.body() = std::string(body_size, 'b');
      req.prepare_payload();
      counting->writes = 0;
      auto [ec, n] = co_await http::async_write(s, req, asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_GT(n, body_size);
      EXPECT_EQ(counting->writes, 1) << "body " << body_size;
      // And it all arrives.
      std::string got;
      uint8_t buf[4096];
      for (int i = 0; i < 50 && got.size() < n; ++i) {
        auto r = co_await b->Read(buf);
        CO_ASSERT(r.has_value());
        got.append(reinterpret_cast<char*>(buf), *r);
      }
      EXPECT_EQ(got.size(), n);
      EXPECT_TRUE(got.ends_with(std::string(body_size, 'b') + (body_size ? "" : "\r\n\r\n")));
    }
    a->Close();
    b->Close();
  }());
}

}  // namespace
}  // namespace vp::transports::courierlite
