// The upstream proxy: TOR_PT_PROXY validation and per-connection dialers.
//
// The URI is checked twice during client set-up: first for its form while
// the environment is read (failures there write no status line), then by
// ptGetProxy, which tells Tor the outcome with PROXY DONE or PROXY-ERROR.
// Each outgoing connection then gets a dialer of its own built from the
// accepted URI; a transport only ever sees that dialer's dial function.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/conn.h"

namespace vp::vesperproxy {

struct ProxyURI {
  std::string raw;     // as Tor gave it
  std::string scheme;  // lower case
  bool hasUser = false;
  std::string username;  // decoded
  bool hasPassword = false;
  std::string password;  // decoded
  std::string hostPort;  // the authority's host part as written (IP:port)
};

// The form check made while the client environment is read; no status line.
Result<void> checkProxyForm(const std::string& value);

// Validates TOR_PT_PROXY; refusals go out as PROXY-ERROR lines. None when
// the variable is unset or empty.
Result<std::optional<ProxyURI>> ptGetProxy();
// The checks of ptGetProxy on a given value (not empty), without writing
// anything: the refusal's message is the PROXY-ERROR text.
Result<ProxyURI> parseProxyURI(const std::string& value);
void ptProxyDone();
Error ptProxyError(const std::string& msg);

// "IP:port" with an IP literal (IPv6 in brackets) to a TCP address, without
// any name lookup.
Result<boost::asio::ip::tcp::endpoint> resolveAddrStr(const std::string& addrStr);

// A dialer for one connection through the proxy, chosen by the URI's
// scheme; its own connections to the proxy are made with `forward`.
Result<net::DialFunc> newProxyDialer(const ProxyURI& uri, net::DialFunc forward);

}  // namespace vp::vesperproxy
