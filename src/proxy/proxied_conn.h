// The tunnel a SOCKS proxy dialer returns: the proxy connection itself,
// reporting the target as its remote address. Callers key per-bridge state
// (motley's session tickets) by the remote address, so a tunnel must name
// the bridge it reaches, not the proxy that every bridge shares.
#pragma once

#include <string>

#include "net/conn.h"
#include "net/tcp.h"

namespace vp::proxy {

class proxiedConn final : public net::WrappedConn {
 public:
  proxiedConn(net::ConnPtr proxyConn, std::string target)
      : WrappedConn(std::move(proxyConn)), remoteAddr_(canonical(std::move(target))) {}

  std::string RemoteAddr() const override { return remoteAddr_; }
  // Reads are the proxy connection's own, so is their readiness.
  boost::asio::awaitable<Result<void>> WaitReadable() override { return inner_->WaitReadable(); }
  bool ReadableOrNotify(ReadyHandler ready) override {
    return inner_->ReadableOrNotify(std::move(ready));
  }

 private:
  // An IP target in the text form a direct connection reports; a name as
  // given.
  static std::string canonical(std::string target) {
    if (auto ep = net::ParseEndpoint(target)) return net::EndpointString(*ep);
    return target;
  }

  std::string remoteAddr_;
};

}  // namespace vp::proxy
