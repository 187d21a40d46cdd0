#include "net/dialer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "core/system_error.h"
#include "net/address.h"
#include "net/socket_io.h"
#include "net/tcp_conn.h"

namespace vp::net {

using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

Error SyscallError(std::string_view syscall, int err) {
  Error base = Error::FromErrno(ErrnoFromSystem(err));
  auto d = std::make_shared<ErrorData>(base.Data());
  d->message = std::string(syscall) + ": " + base.Message();
  d->type_name = "net.SyscallError";
  return Error(std::move(d));
}

}  // namespace

asio::awaitable<Result<ConnPtr>> DialTcp(std::string network, std::string address) {
  return DialTcp(std::move(network), std::move(address), BindAddrs{});
}

asio::awaitable<Result<ConnPtr>> DialTcp(std::string network, std::string address,
                                         BindAddrs local) {
  auto ex = co_await asio::this_coro::executor;
  auto dial_err = [&](const Error& cause) {
    return Fail(Error::Op("dial", network, "", address, cause));
  };
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return dial_err(Error::UnknownNetwork(network));
  }
  auto hp = SplitHostPort(address);
  if (!hp) co_return dial_err(hp.error());
  auto& [host, port] = *hp;

  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    auto p = ParseEndpoint(JoinHostPort(literal.to_string(), port));
    if (!p) co_return dial_err(p.error());
    endpoints.push_back(*p);
  } else {
    tcp::resolver resolver(ex);
    auto flags = tcp::resolver::numeric_service;
    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    auto [rec, results] = co_await resolver.async_resolve(host, port, flags, kUseTuple);
    if (rec) co_return dial_err(Error::Dns("no such host", host, ""));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  std::erase_if(endpoints, [&](const tcp::endpoint& e) {
    return (network == "tcp4" && !e.address().is_v4()) ||
           (network == "tcp6" && !e.address().is_v6());
  });
  if (endpoints.empty()) co_return dial_err(Error::Addr("no suitable address found", host));

  Error last("no address");
  for (const auto& ep : endpoints) {
    std::optional<asio::ip::address> from;
    if (ep.address().is_v4() && local.v4) from = asio::ip::address(*local.v4);
    if (ep.address().is_v6() && local.v6) from = asio::ip::address(*local.v6);
    if (auto started = StartConnect(ep, from)) {
      if (started->error != 0) {
        last = SyscallError(started->call, started->error);
        continue;
      }
      tcp::socket socket(ex);
      error_code aec;
      if (socket.assign(ep.protocol(), started->handle, aec); aec) {
        CloseSocket(started->handle);
        last = Error(aec.message());
        continue;
      }
      if (!started->made) {
        auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, kUseTuple);
        const int err = wec ? 0 : ConnectOutcome(socket.native_handle());
        if (wec || err != 0) {
          last = wec ? Error(wec.message()) : SyscallError("connect", err);
          continue;
        }
        // See below: the wait left the socket registered for writability.
        if (const error_code rec = RegisterAfresh(socket, ep.protocol()); rec) {
          last = Error(rec.message());
          continue;
        }
      }
      co_return TcpConn::Make(std::move(socket), std::nullopt, ep);
    }
    tcp::socket socket(ex);
    if (from) {
      error_code bec;
      if (socket.open(ep.protocol(), bec); !bec) socket.bind(tcp::endpoint(*from, 0), bec);
      if (bec) {
        last = bec.category() == asio::error::get_system_category()
                   ? SyscallError("bind", bec.value())
                   : Error(bec.message());
        continue;
      }
    }
    auto [cec] = co_await socket.async_connect(ep, kUseTuple);
    if (!cec) {
      // The connect waited for writability, and the reactor keeps a socket
      // registered for what it has once waited for. Registered afresh, the
      // connection starts as an accepted one does (see ReadableOrNotify).
      const error_code rec = RegisterAfresh(socket, ep.protocol());
      if (!rec) co_return TcpConn::Make(std::move(socket), std::nullopt, ep);
      last = Error(rec.message());
      continue;
    }
    last = cec.category() == asio::error::get_system_category()
               ? SyscallError("connect", cec.value())
               : Error(cec.message());
  }
  co_return dial_err(last);
}

DialFunc DirectDialer() {
  return [](std::string network, std::string address) -> asio::awaitable<Result<ConnPtr>> {
    return DialTcp(std::move(network), std::move(address));
  };
}

DialFunc DirectDialer(BindAddrs local) {
  return [local](std::string network, std::string address) -> asio::awaitable<Result<ConnPtr>> {
    return DialTcp(std::move(network), std::move(address), local);
  };
}

}  // namespace vp::net
