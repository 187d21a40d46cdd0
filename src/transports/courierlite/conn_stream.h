// An Asio stream over one of the program's connections.
//
// The HTTP client and the TLS layer are written against Asio's stream
// concepts, but every network connection this transport opens comes from a
// DialFunc as a net::Conn (a direct TCP connection or one through an upstream
// proxy). ConnStream bridges the two: async_read_some and async_write_some run
// the connection's Read and Write as coroutines on the given executor.
//
// Errors become error codes on the way up. End of stream is asio::error::eof
// (TLS and HTTP parsing depend on it); any other failure is reported as
// connection_reset and the original Error is kept, so that the caller can hand
// back exactly what the dial function's connection said. An exception out of
// the connection's Read or Write is such a failure too, never a successful
// transfer of nothing (which a reader would take for a stalled stream).
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/conn.h"

namespace vp::transports::courierlite {

namespace asio = boost::asio;

class ConnStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = ConnStream;

  ConnStream(net::ConnPtr conn, executor_type ex)
      : st_(std::make_shared<State>(std::move(conn))), ex_(std::move(ex)) {}

  executor_type get_executor() const noexcept { return ex_; }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  // The error behind the last failed read or write, if any.
  const std::optional<Error>& LastError() const { return st_->last_error; }
  void Close() { st_->conn->Close(); }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    asio::mutable_buffer b = FirstNonEmpty<asio::mutable_buffer>(buffers);
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<State> st, executor_type ex, asio::mutable_buffer b) {
          auto op = DoRead(st, b);
          Start(std::move(handler), std::move(st), ex, std::move(op), b.size());
        },
        token, st_, ex_, b);
  }

  // A sequence of several buffers (an HTTP head in pieces, then the body)
  // goes out in one Write, gathered up to kGatherLimit bytes: with
  // TCP_NODELAY every Write is a segment of its own, and a request in five
  // to eight small segments is both slow and easy to tell apart.
  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    auto gathered = std::make_shared<std::vector<uint8_t>>();
    asio::const_buffer b = FirstNonEmpty<asio::const_buffer>(buffers);
    if (asio::buffer_size(buffers) > b.size() && b.size() < kGatherLimit) {
      gathered->resize(std::min(asio::buffer_size(buffers), kGatherLimit));
      gathered->resize(asio::buffer_copy(asio::buffer(*gathered), buffers));
      b = asio::buffer(*gathered);
    }
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<State> st, executor_type ex, asio::const_buffer b,
           std::shared_ptr<std::vector<uint8_t>> keep) {
          auto op = DoWrite(st, b, std::move(keep));
          Start(std::move(handler), std::move(st), ex, std::move(op), b.size());
        },
        token, st_, ex_, b, std::move(gathered));
  }

  static constexpr std::size_t kGatherLimit = 64 * 1024;

 private:
  struct State {
    explicit State(net::ConnPtr c) : conn(std::move(c)) {}
    net::ConnPtr conn;
    std::optional<Error> last_error;
  };
  using Outcome = std::pair<boost::system::error_code, std::size_t>;

  template <typename Buffer, typename Sequence>
  static Buffer FirstNonEmpty(const Sequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  template <typename Handler>
  static void Start(Handler handler, std::shared_ptr<State> st, const executor_type& ex,
                    asio::awaitable<Outcome> op, std::size_t size) {
    if (size == 0) {
      // Nothing to transfer: complete without touching the connection, but
      // never from inside the initiating call.
      asio::post(ex, [h = std::move(handler)]() mutable {
        std::move(h)(boost::system::error_code(), std::size_t{0});
      });
      return;
    }
    asio::co_spawn(
        ex, std::move(op),
        [h = std::move(handler), st = std::move(st)](std::exception_ptr e, Outcome r) mutable {
          if (e) r = Failed(*st, Error(EscapedText(e)));
          std::move(h)(r.first, r.second);
        });
  }

  static std::string EscapedText(std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return x.what();
    } catch (...) {
    }
    return "unknown exception";
  }

  static Outcome Failed(State& st, const Error& e) {
    if (e.Is(kErrEof)) return {asio::error::eof, 0};
    st.last_error = e;
    return {asio::error::connection_reset, 0};
  }

  static asio::awaitable<Outcome> DoRead(std::shared_ptr<State> st, asio::mutable_buffer b) {
    auto r = co_await st->conn->Read(std::span<uint8_t>(static_cast<uint8_t*>(b.data()), b.size()));
    if (!r) co_return Failed(*st, r.error());
    co_return Outcome{{}, *r};
  }

  static asio::awaitable<Outcome> DoWrite(std::shared_ptr<State> st, asio::const_buffer b,
                                          std::shared_ptr<std::vector<uint8_t>> /*keep*/) {
    auto r = co_await st->conn->Write(
        std::span<const uint8_t>(static_cast<const uint8_t*>(b.data()), b.size()));
    if (!r) co_return Failed(*st, r.error());
    co_return Outcome{{}, *r};
  }

  std::shared_ptr<State> st_;
  executor_type ex_;
};

}  // namespace vp::transports::courierlite
