// The SOCKS4 dialer behind the "socks4a" proxy scheme.
//
// It only ever sends the plain SOCKS4 form, with the destination as an IPv4
// address: Tor names bridges by address, so the domain-name extension is
// never needed and a target that is not IPv4 is refused before anything is
// sent. The stream it returns is the proxy connection, reporting the target
// as its remote address.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/error.h"
#include "net/conn.h"
#include "proxy/socks4_wire.h"
#include "pt/proxy_uri.h"

namespace vp::proxy {

struct Socks4Proxy {
  std::string host_port;  // the proxy, IP:port
  std::string username;   // sent as the USERID, possibly empty
  net::DialFunc forward;

  // Opens a stream to addr (an IPv4 "ip:port") through the proxy. The
  // dialer must outlive the call.
  boost::asio::awaitable<Result<net::ConnPtr>> Dial(std::string network, std::string addr) const;
};

Socks4Proxy NewSocks4(const pt::ProxyUri& uri, net::DialFunc forward);

}  // namespace vp::proxy
