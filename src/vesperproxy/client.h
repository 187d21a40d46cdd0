// Client mode: one loopback SOCKS5 listener per transport Tor asks for, and
// one handler per connection Tor opens on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>

#include "net/conn.h"
#include "pt/config.h"
#include "transports/base/base.h"
#include "vesperproxy/context.h"
#include "vesperproxy/serve.h"

namespace vp::vesperproxy {

namespace base = transports::base;

// Runs on the main task: writes a CMETHOD or CMETHOD-ERROR line per
// transport and CMETHODS DONE, opens one listener per usable transport and
// starts its accepting task. Returns whether anything was launched, and the
// listeners in the order opened.
std::pair<bool, Listeners> clientSetup(const Context& ctx, const pt::ClientConfig& cfg);

// One connection from Tor: SOCKS5 handshake, ParseArgs, Dial through the
// direct dialer or the proxy's, the reply, then the relay.
asio::awaitable<void> clientHandler(base::ClientFactoryPtr f, std::optional<pt::ProxyURI> proxyURI,
                                    HandlerScope& scope, net::ConnPtr conn);

}  // namespace vp::vesperproxy
