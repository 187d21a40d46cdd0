// The HTTP CONNECT dialer behind the "http" proxy scheme.
//
// One CONNECT request per stream, answered by a response head; a 200 answer
// opens the tunnel. Bytes the proxy sent after the head in the same read are
// kept and delivered first by the returned connection, whose remote address
// is the target's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "net/conn.h"
#include "pt/proxy_uri.h"

namespace vp::proxy {

struct httpProxy {
  std::string hostPort;  // the proxy, IP:port
  bool haveAuth = false;
  std::string username;
  std::string password;
  net::DialFunc forward;

  // Opens a stream to addr ("host:port") through the proxy. The dialer must
  // outlive the call.
  boost::asio::awaitable<Result<net::ConnPtr>> Dial(std::string network, std::string addr) const;
};

httpProxy newHTTP(const pt::ProxyURI& uri, net::DialFunc forward);

// The tunnel returned by httpProxy::Dial: drains what was read past the
// response head, then reads the proxy connection directly.
class httpConn final : public net::Conn {
 public:
  httpConn(std::string remoteAddr, net::ConnPtr hijacked, std::vector<uint8_t> stale);

  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return hijackedConn_->Write(buf);
  }
  void Close() override { hijackedConn_->Close(); }
  std::string LocalAddr() const override { return hijackedConn_->LocalAddr(); }
  std::string RemoteAddr() const override { return remoteAddr_; }
  Result<void> SetDeadline(net::TimePoint t) override { return hijackedConn_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override {
    return hijackedConn_->SetReadDeadline(t);
  }
  Result<void> SetWriteDeadline(net::TimePoint t) override {
    return hijackedConn_->SetWriteDeadline(t);
  }
  boost::asio::any_io_executor Executor() const override { return hijackedConn_->Executor(); }

 private:
  std::string remoteAddr_;
  net::ConnPtr hijackedConn_;
  std::vector<uint8_t> staleReader_;  // emptied once, then released for good
  size_t staleOff_ = 0;
};

// Refuses a CONNECT target that is not host:port in authority form (RFC 3986
// reg-name, IPv4 or bracketed IPv6, and a decimal port): such bytes would be
// copied into the request line and the Host header and could rewrite the
// request.
Result<void> checkConnectTarget(const std::string& addr);

// The request head for addr; Basic credentials when haveAuth.
std::string connectRequest(const httpProxy& p, const std::string& addr);

}  // namespace vp::proxy
