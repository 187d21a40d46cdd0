#include "net/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/address.h"
#include "net/tcp_conn.h"

namespace vp::net {

using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

Listener::Listener(tcp::acceptor acceptor, ExecutorPicker pick)
    : acceptor_(std::move(acceptor)), pick_(std::move(pick)) {
  error_code ec;
  endpoint_ = acceptor_.local_endpoint(ec);
  addr_ = EndpointString(endpoint_);
}

Result<std::unique_ptr<Listener>> Listener::Listen(asio::any_io_executor ex,
                                                   const tcp::endpoint& ep, ExecutorPicker pick) {
  tcp::acceptor acceptor(ex);
  error_code ec;
  auto fail = [&](const error_code& e) {
    return Fail(NetError(e, "listen", "", EndpointString(ep)));
  };
  if (acceptor.open(ep.protocol(), ec); ec) return fail(ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(ep, ec); ec) return fail(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec);
  return std::make_unique<Listener>(std::move(acceptor), std::move(pick));
}

asio::awaitable<Result<ConnPtr>> Listener::Accept(std::optional<asio::any_io_executor> ex) {
  if (closed_) co_return Fail(Error::Op("accept", "tcp", addr_, "", kErrClosed));
  asio::any_io_executor target = ex ? *ex : pick_ ? pick_() : acceptor_.get_executor();
  auto [ec, socket] = co_await acceptor_.async_accept(target, kUseTuple);
  if (ec) {
    if (closed_) co_return Fail(Error::Op("accept", "tcp", addr_, "", kErrClosed));
    co_return Fail(NetError(ec, "accept", addr_, ""));
  }
  co_return TcpConn::Make(std::move(socket));
}

void Listener::Close() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  acceptor_.close(ec);
}

}  // namespace vp::net
