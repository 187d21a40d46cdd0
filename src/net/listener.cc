#include "net/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/address.h"
#include "net/io_pool.h"
#include "net/socket_io.h"
#include "net/tcp_conn.h"

namespace vp::net {

using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

Error ListenError(const error_code& e, const tcp::endpoint& ep) {
  return NetError(e, "listen", "", EndpointString(ep));
}

// An acceptor on `ex` bound to `ep`, not yet listening. With `share`, the
// port is shared with the sockets bound to it the same way.
Result<tcp::acceptor> Bound(asio::any_io_executor ex, const tcp::endpoint& ep, bool share) {
  tcp::acceptor acceptor(ex);
  error_code ec;
  if (acceptor.open(ep.protocol(), ec); ec) return Fail(ListenError(ec, ep));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (share && !SharePort(acceptor.native_handle(), true)) {
    return Fail(Error("the port cannot be shared"));
  }
  if (acceptor.bind(ep, ec); ec) return Fail(ListenError(ec, ep));
  return acceptor;
}

Result<void> StartListening(tcp::acceptor& acceptor, const tcp::endpoint& ep) {
  error_code ec;
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Fail(ListenError(ec, ep));
  }
  return {};
}

// Bound and listening.
Result<tcp::acceptor> Listening(asio::any_io_executor ex, const tcp::endpoint& ep, bool share) {
  auto acceptor = Bound(std::move(ex), ep, share);
  if (!acceptor) return acceptor;
  if (auto r = StartListening(*acceptor, ep); !r) return Fail(r.error());
  return acceptor;
}

}  // namespace

Listener::Listener(tcp::acceptor acceptor, ExecutorPicker pick) : pick_(std::move(pick)) {
  acceptors_.push_back(std::make_shared<tcp::acceptor>(std::move(acceptor)));
  error_code ec;
  endpoint_ = acceptors_.front()->local_endpoint(ec);
  addr_ = EndpointString(endpoint_);
}

Listener::Listener(std::vector<std::shared_ptr<tcp::acceptor>> acceptors)
    : acceptors_(std::move(acceptors)), on_workers_(true) {
  error_code ec;
  endpoint_ = acceptors_.front()->local_endpoint(ec);
  addr_ = EndpointString(endpoint_);
}

Result<std::unique_ptr<Listener>> Listener::Listen(asio::any_io_executor ex,
                                                   const tcp::endpoint& ep, ExecutorPicker pick) {
  auto acceptor = Listening(ex, ep, false);
  if (!acceptor) return Fail(acceptor.error());
  return std::make_unique<Listener>(std::move(*acceptor), std::move(pick));
}

Result<std::unique_ptr<Listener>> Listener::ListenOnWorkers(asio::any_io_executor main,
                                                            const tcp::endpoint& ep, IoPool* pool) {
  if (pool == nullptr) return Listen(main, ep);
  if (pool->Size() == 1) {
    // The one worker accepts for itself; nothing needs sharing.
    auto only = Listening(pool->At(0).get_executor(), ep, false);
    if (!only) return Fail(only.error());
    std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
    acceptors.push_back(std::make_shared<tcp::acceptor>(std::move(*only)));
    return std::make_unique<Listener>(std::move(acceptors));
  }
  // The first socket binds without sharing, so that the bind fails, as it
  // always has, when anything else holds the port; it shares the port only
  // once it is bound, which lets the others join it and nothing that was
  // there before.
  auto first = Bound(main, ep, false);
  if (!first) return Fail(first.error());
  const SocketHandle fd = first->native_handle();
  const bool shared = SharePort(fd, true);
  if (auto r = StartListening(*first, ep); !r) return Fail(r.error());
  error_code ec;
  const tcp::endpoint bound = first->local_endpoint(ec);
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  if (shared && !ec) {
    for (size_t i = 1; i < pool->Size(); i++) {
      auto other = Listening(pool->At(i).get_executor(), bound, true);
      if (!other) break;
      acceptors.push_back(std::make_shared<tcp::acceptor>(std::move(*other)));
    }
  }
  if (acceptors.size() + 1 != pool->Size()) {
    // A listener of one acceptor, as Listen makes it; nothing else may join.
    if (shared) SharePort(fd, false);
    acceptors.clear();
    return std::make_unique<Listener>(std::move(*first), pool->Picker());
  }
  // The first socket goes to the first worker.
  const SocketHandle handle = first->release(ec);
  if (ec) return Fail(ListenError(ec, ep));
  auto moved = std::make_shared<tcp::acceptor>(pool->At(0).get_executor());
  if (moved->assign(bound.protocol(), handle, ec); ec) {
    CloseSocket(handle);
    return Fail(ListenError(ec, ep));
  }
  acceptors.insert(acceptors.begin(), std::move(moved));
  return std::make_unique<Listener>(std::move(acceptors));
}

ConnPtr Listener::Accepted(tcp::socket socket, const tcp::endpoint& peer) const {
  // The listener's own address is the connection's, unless it listens on
  // every address.
  std::optional<tcp::endpoint> local;
  if (!endpoint_.address().is_unspecified()) local = endpoint_;
  return TcpConn::Make(std::move(socket), local, peer);
}

asio::awaitable<Result<ConnPtr>> Listener::Accept(tcp::acceptor& acceptor,
                                                  asio::any_io_executor target) {
  if (closed_) co_return Fail(Error::Op("accept", "tcp", addr_, "", kErrClosed));
  tcp::endpoint peer;
  auto [ec, socket] = co_await acceptor.async_accept(target, peer, kUseTuple);
  if (closed_) {
    // Closed while this accept was under way: the connection is not served.
    error_code ignored;
    socket.close(ignored);
    co_return Fail(Error::Op("accept", "tcp", addr_, "", kErrClosed));
  }
  if (ec) co_return Fail(NetError(ec, "accept", addr_, ""));
  co_return Accepted(std::move(socket), peer);
}

asio::awaitable<Result<ConnPtr>> Listener::Accept(std::optional<asio::any_io_executor> ex) {
  auto& acceptor = *acceptors_.front();
  asio::any_io_executor target = ex            ? *ex
                                 : on_workers_ ? acceptor.get_executor()
                                 : pick_       ? pick_()
                                               : acceptor.get_executor();
  return Accept(acceptor, std::move(target));
}

asio::awaitable<Result<ConnPtr>> Listener::AcceptOn(size_t i) {
  if (!on_workers_) return Accept();
  auto& acceptor = *acceptors_[i];
  return Accept(acceptor, acceptor.get_executor());
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  if (!on_workers_) {
    error_code ec;
    acceptors_.front()->close(ec);
    return;
  }
  // Each acceptor belongs to its worker's thread.
  for (const auto& a : acceptors_) {
    asio::dispatch(a->get_executor(), [a] {
      error_code ec;
      a->close(ec);
    });
  }
}

void Listener::CloseStopped() {
  closed_ = true;
  for (const auto& a : acceptors_) {
    error_code ec;
    a->close(ec);
  }
}

}  // namespace vp::net
