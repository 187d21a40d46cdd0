// Client mode: one loopback SOCKS5 listener per transport Tor asks for, and
// one handler per connection Tor opens on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/tcp.h"
#include "transports/base/base.h"
#include "vesperproxy/modes.h"
#include "vesperproxy/pt_extras.h"

namespace vp::vesperproxy {

namespace base = transports::base;

// TOR_PT_MANAGED_TRANSPORT_VER must list "1": writes "VERSION 1", or
// "VERSION-ERROR no-version" and fails with that line. A missing variable
// fails with its ENV-ERROR line (already written).
Result<void> ptCheckManagedTransportVersion();

// The accepting task shared by both modes. Each accepted connection is
// handed to `onConn`. A permanent network failure (the listener closed by
// the entry point, for one) closes the listener and ends the loop; any other
// failure, such as running out of file descriptors, pauses briefly (growing
// up to a second while it lasts) and accepts again, so the loop never spins.
asio::awaitable<void> acceptLoop(std::shared_ptr<net::Listener> ln,
                                 std::function<void(net::ConnPtr)> onConn);

asio::awaitable<void> clientAcceptLoop(base::ClientFactoryPtr f, std::shared_ptr<net::Listener> ln,
                                       std::optional<ProxyURI> proxyURI);

// One connection from Tor: SOCKS5 handshake, ParseArgs, Dial through the
// direct dialer or the proxy's, the reply, then the relay. Runs on the
// connection's executor; reports to termMon when it is set.
asio::awaitable<void> clientHandler(base::ClientFactoryPtr f, net::ConnPtr conn,
                                    std::optional<ProxyURI> proxyURI);

}  // namespace vp::vesperproxy
