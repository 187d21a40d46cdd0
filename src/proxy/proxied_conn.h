// The tunnel a SOCKS proxy dialer returns: the proxy connection itself,
// reporting the target as its remote address. Callers key per-bridge state
// (motley's session tickets) by the remote address, so a tunnel must name
// the bridge it reaches, not the proxy that every bridge shares.
#pragma once

#include <string>

#include "net/address.h"
#include "net/conn.h"

namespace vp::proxy {

class ProxiedConn final : public net::WrappedConn {
 public:
  ProxiedConn(net::ConnPtr proxy_conn, std::string target)
      : WrappedConn(std::move(proxy_conn)), remote_addr_(Canonical(std::move(target))) {}

  std::string RemoteAddr() const override { return remote_addr_; }
  // Reads are the proxy connection's own, so is their readiness.
  boost::asio::awaitable<Result<void>> WaitReadable() override { return inner_->WaitReadable(); }
  bool ReadableOrNotify(ReadyHandler ready) override {
    return inner_->ReadableOrNotify(std::move(ready));
  }
  std::optional<Result<size_t>> TryRead(std::span<uint8_t> buf) override {
    return inner_->TryRead(buf);
  }
  std::optional<Result<size_t>> TryWrite(std::span<const uint8_t> buf) override {
    return inner_->TryWrite(buf);
  }
  boost::asio::awaitable<Result<void>> Flush() override { return inner_->Flush(); }

 private:
  // An IP target in the text form a direct connection reports; a name as
  // given.
  static std::string Canonical(std::string target) {
    if (auto ep = net::ParseEndpoint(target)) return net::EndpointString(*ep);
    return target;
  }

  std::string remote_addr_;
};

}  // namespace vp::proxy
