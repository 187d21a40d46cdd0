// The upstream proxy: TOR_PT_PROXY validation and per-connection dialers.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "net/conn.h"

namespace vp::vesperproxy {

struct ProxyURI {
  std::string raw;     // as Tor gave it
  std::string scheme;  // lower case
  bool hasUser = false;
  std::string username;
  bool hasPassword = false;
  std::string password;
  std::string hostPort;  // the authority's host part as written (IP:port)
};

// The form check made while the client environment is read; no status line.
Result<void> checkProxyForm(const std::string& value);

// Validates TOR_PT_PROXY; refusals go out as PROXY-ERROR lines. None when
// the variable is unset or empty.
Result<std::optional<ProxyURI>> ptGetProxy();
void ptProxyDone();
Error ptProxyError(const std::string& msg);

// A dialer for one connection through the proxy; its own connections to the
// proxy are made with `forward`.
Result<net::DialFunc> newProxyDialer(const ProxyURI& uri, net::DialFunc forward);

}  // namespace vp::vesperproxy
