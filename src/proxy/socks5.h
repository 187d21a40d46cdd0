// A SOCKS5 client (RFC 1928) with username/password authentication
// (RFC 1929), the dialer behind the "socks5" proxy scheme.
//
// The destination goes to the proxy as given: IP literals as addresses, any
// other host as a domain name, so the proxy (not this program) resolves it.
// Failures the proxy reports are failed "socks connect" operations without a
// system error number; errors of the connection itself pass through as they
// are.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core/error.h"
#include "net/conn.h"
#include "proxy/socks5_wire.h"
#include "pt/proxy_uri.h"

namespace vp::proxy {

struct Socks5Proxy {
  std::string host_port;  // the proxy, IP:port
  std::optional<Socks5Auth> auth;
  net::DialFunc forward;

  // Opens a stream to addr ("host:port") through the proxy. The dialer must
  // outlive the call.
  boost::asio::awaitable<Result<net::ConnPtr>> Dial(std::string network, std::string addr) const;
};

// The URI's credentials were checked by PtGetProxy.
Socks5Proxy NewSocks5(const pt::ProxyUri& uri, net::DialFunc forward);

}  // namespace vp::proxy
