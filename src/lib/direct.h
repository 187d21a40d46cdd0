// A client or bridge without Tor: one transport, one listener, and a fixed
// TCP target. The bridge forwards every unwrapped stream to its target
// instead of an ORPort; the client carries every connection of its listener
// (plain TCP, or SOCKS5 whose request names the target) through the
// transport, with the arguments given once instead of in each SOCKS request.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "lib/context.h"
#include "pt/config.h"

namespace vp::lib {

struct DirectClient {
  std::string transport;
  std::string listen;  // IP:PORT
  std::string target;  // empty: each connection is a SOCKS5 request
  std::string args;    // "key=value;key=value", escaped as SOCKS arguments are
  std::optional<pt::ProxyUri> proxy;
};

// Runs before the main thread starts. The error's detail is the message,
// and on a second line what to do about it when known.
std::expected<Setup, StartError> DirectClientSetup(const Context& ctx, const DirectClient& c);

// `cfg` holds the one bind address; every stream goes to `forward`
// (IP:PORT). The method's client arguments are escaped as SOCKS arguments.
std::expected<Setup, StartError> DirectBridgeSetup(const Context& ctx, const pt::ServerConfig& cfg,
                                                   const std::string& forward);

}  // namespace vp::lib
