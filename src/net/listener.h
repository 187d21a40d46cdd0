// A TCP listener.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/conn.h"

namespace vp::net {

// Chooses the executor of each accepted connection (IoPool::Picker).
using ExecutorPicker = std::function<asio::any_io_executor()>;

class Listener {
 public:
  // Binds and listens on a numeric endpoint; the acceptor runs on `ex`.
  static Result<std::unique_ptr<Listener>> Listen(asio::any_io_executor ex,
                                                  const asio::ip::tcp::endpoint& ep,
                                                  ExecutorPicker pick = nullptr);

  // Accepts the next connection, placing it on `ex` when one is given, else
  // on the executor the picker chooses, else on the acceptor's own.
  asio::awaitable<Result<ConnPtr>> Accept(std::optional<asio::any_io_executor> ex = std::nullopt);
  void Close();
  bool Closed() const { return closed_; }
  // The bound address, "127.0.0.1:40123".
  std::string Addr() const { return addr_; }
  asio::ip::tcp::endpoint Endpoint() const { return endpoint_; }

  Listener(asio::ip::tcp::acceptor acceptor, ExecutorPicker pick);

 private:
  asio::ip::tcp::acceptor acceptor_;
  ExecutorPicker pick_;
  asio::ip::tcp::endpoint endpoint_;
  std::string addr_;
  bool closed_ = false;
};

}  // namespace vp::net
