// Client mode: one loopback SOCKS5 listener per transport Tor asks for, and
// one handler per connection Tor opens on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "lib/context.h"
#include "net/conn.h"
#include "net/dialer.h"
#include "pt/config.h"
#include "runtime/serve.h"
#include "transports/base/base.h"

namespace vp::lib {

namespace asio = boost::asio;

namespace base = transports::base;

// Tells Tor, in LOG lines, why connections of the client fail: otherwise Tor
// only sees a SOCKS failure code. Tor retries a failing bridge, so each
// transport and kind of failure gets at most one line per interval.
class TorReporter {
 public:
  static constexpr std::chrono::seconds kInterval{30};

  TorReporter(pt::StatusWriter& out, std::chrono::steady_clock::duration interval = kInterval)
      : out_(out), limiter_(interval) {}

  // `message` must already be scrubbed as our own log scrubs it.
  void Warn(const std::string& transport, std::string_view kind, const std::string& message);

 private:
  pt::StatusWriter& out_;
  pt::LogLimiter limiter_;
};

// How a client connection reaches the bridge: through the proxy Tor names
// or directly, from the outbound addresses Tor names.
struct ClientRoute {
  std::optional<pt::ProxyUri> proxy;
  net::BindAddrs bind;
};

// `dial`, noting in `dialed` whether the connection under a transport's
// handshake came up: a failed dial and a failed handshake have different
// likely causes, and the log says which.
net::DialFunc NotingDialed(net::DialFunc dial, std::shared_ptr<bool> dialed);

// Runs on the main task: writes a CMETHOD or CMETHOD-ERROR line per
// transport and CMETHODS DONE, opens one listener per usable transport and
// starts its accepting task.
Setup ClientSetup(const Context& ctx, const pt::ClientConfig& cfg);

// One connection from Tor: SOCKS5 handshake, ParseArgs, Dial through the
// direct dialer or the proxy's, the reply, then the relay. Failures after
// the SOCKS handshake also go to `reporter` when there is one.
asio::awaitable<void> ClientHandler(base::ClientFactoryPtr f,
                                    std::shared_ptr<const ClientRoute> route,
                                    std::shared_ptr<TorReporter> reporter,
                                    runtime::HandlerScope& scope, net::ConnPtr conn);

}  // namespace vp::lib
