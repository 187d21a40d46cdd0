// What Tor asks of each mode, read from the environment once at set-up and
// then shared read-only.
//
// Both readers write the status lines of the steps they take (VERSION 1,
// then the ENV-ERROR, VERSION-ERROR or PROXY-ERROR line of the first
// failure, PROXY DONE for an accepted proxy). A failure's text is what the
// fatal write of the set-up prints.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/error.h"
#include "pt/proxy_uri.h"
#include "pt/pt.h"

namespace vp::pt {

struct ClientConfig {
  std::vector<std::string> method_names;
  // The accepted TOR_PT_PROXY; PROXY DONE has been written for it.
  std::optional<ProxyUri> proxy;
  // TOR_PT_OUTBOUND_BIND_ADDRESS_V4 and _V6: where outgoing connections
  // start from. A value that is not an address of its family is ignored
  // with a LOG warning.
  std::optional<boost::asio::ip::address_v4> outbound_v4;
  std::optional<boost::asio::ip::address_v6> outbound_v6;
};

struct BindAddress {
  std::string method_name;
  boost::asio::ip::tcp::endpoint addr;
  std::optional<vp::Args> options;
};

struct ServerConfig {
  std::vector<BindAddress> bind_addrs;
  std::optional<boost::asio::ip::tcp::endpoint> or_addr;
  std::optional<boost::asio::ip::tcp::endpoint> extended_or_addr;
  std::string auth_cookie_path;
};

// TOR_PT_MANAGED_TRANSPORT_VER must list "1": writes "VERSION 1", or
// "VERSION-ERROR no-version" and fails with that line. A missing variable
// fails with its ENV-ERROR line (already written).
Result<void> PtCheckManagedTransportVersion(const Env& env, StatusWriter& out);

// The version, TOR_PT_CLIENT_TRANSPORTS (split at every comma, nothing
// trimmed), the form of TOR_PT_PROXY, then the proxy's own checks, then the
// outbound bind addresses.
Result<ClientConfig> GetClientConfig(const Env& env, StatusWriter& out);

// The version, TOR_PT_SERVER_TRANSPORT_OPTIONS, TOR_PT_SERVER_BINDADDR
// (kept only for the names TOR_PT_SERVER_TRANSPORTS lists), TOR_PT_ORPORT,
// TOR_PT_AUTH_COOKIE_FILE and TOR_PT_EXTENDED_SERVER_PORT, in that order.
Result<ServerConfig> GetServerConfig(const Env& env, StatusWriter& out);

}  // namespace vp::pt
