// Server mode: the listeners Tor names, and one handler per client
// connection that unwraps the transport and hands the stream to Tor's
// ORPort or Extended ORPort.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/args.h"
#include "net/tcp.h"
#include "transports/base/base.h"
#include "vesperproxy/modes.h"

namespace vp::vesperproxy {

namespace base = transports::base;

struct BindAddress {
  std::string methodName;
  asio::ip::tcp::endpoint addr;
  std::optional<vp::Args> options;
};

// Read once from the environment, then shared read-only by every handler.
struct ServerConfig {
  std::vector<BindAddress> bindAddrs;
  std::optional<asio::ip::tcp::endpoint> orAddr;
  std::optional<asio::ip::tcp::endpoint> extendedOrAddr;
  std::string authCookiePath;
};

// Reads the server environment in its fixed order, writing VERSION 1, or
// the ENV-ERROR / VERSION-ERROR line of the first failure; the error's text
// is then that whole line, as the fatal write prints it.
Result<ServerConfig> getServerConfig();

// TOR_PT_SERVER_TRANSPORT_OPTIONS: "name:key=value" items separated by ';',
// '\' making the next byte literal. A key given twice keeps both values.
Result<std::map<std::string, vp::Args>> parseServerTransportOptions(std::string_view s);

// "IP:port" with no name lookup; an IPv6 address may come with or without
// brackets ("::1:443" is [::1]:443).
Result<asio::ip::tcp::endpoint> resolveAddr(std::string_view addrStr);

asio::awaitable<void> serverAcceptLoop(base::ServerFactoryPtr f, std::shared_ptr<net::Listener> ln,
                                       std::shared_ptr<const ServerConfig> info);

// One client connection: WrapConn, connect to Tor, relay. Runs on the
// connection's executor; reports to termMon when it is set.
asio::awaitable<void> serverHandler(base::ServerFactoryPtr f, net::ConnPtr conn,
                                    std::shared_ptr<const ServerConfig> info);

}  // namespace vp::vesperproxy
