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

struct HttpProxy {
  std::string host_port;  // the proxy, IP:port
  bool have_auth = false;
  std::string username;
  std::string password;
  net::DialFunc forward;

  // Opens a stream to addr ("host:port") through the proxy. The dialer must
  // outlive the call.
  boost::asio::awaitable<Result<net::ConnPtr>> Dial(std::string network, std::string addr) const;
};

HttpProxy NewHttp(const pt::ProxyUri& uri, net::DialFunc forward);

// The tunnel returned by HttpProxy::Dial: drains what was read past the
// response head, then reads the proxy connection directly.
class HttpConn final : public net::Conn {
 public:
  HttpConn(std::string remote_addr, net::ConnPtr hijacked, std::vector<uint8_t> stale);

  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return hijacked_conn_->Write(buf);
  }
  void Close() override { hijacked_conn_->Close(); }
  std::string LocalAddr() const override { return hijacked_conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return remote_addr_; }
  Result<void> SetDeadline(net::TimePoint t) override { return hijacked_conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override {
    return hijacked_conn_->SetReadDeadline(t);
  }
  Result<void> SetWriteDeadline(net::TimePoint t) override {
    return hijacked_conn_->SetWriteDeadline(t);
  }
  boost::asio::any_io_executor Executor() const override { return hijacked_conn_->Executor(); }

 private:
  std::string remote_addr_;
  net::ConnPtr hijacked_conn_;
  std::vector<uint8_t> stale_reader_;  // emptied once, then released for good
  size_t stale_off_ = 0;
};

// Refuses a CONNECT target that is not host:port in authority form (RFC 3986
// reg-name, IPv4 or bracketed IPv6, and a decimal port): such bytes would be
// copied into the request line and the Host header and could rewrite the
// request.
Result<void> CheckConnectTarget(const std::string& addr);

// The request head for addr; Basic credentials when have_auth.
std::string ConnectRequest(const HttpProxy& p, const std::string& addr);

}  // namespace vp::proxy
