// Server mode: the listeners Tor names, and one handler per client
// connection that unwraps the transport and hands the stream to Tor's
// ORPort or Extended ORPort.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "lib/context.h"
#include "lib/stats.h"
#include "net/conn.h"
#include "pt/config.h"
#include "runtime/serve.h"
#include "transports/base/base.h"

namespace vp::lib {

namespace asio = boost::asio;

namespace base = transports::base;

// A warning in our log and a LOG line for each key of `options` the
// transport does not read.
void WarnUnknownOptions(pt::StatusWriter& out, const base::Transport& transport,
                        const vp::Args& options);

// Runs on the main task: writes an SMETHOD or SMETHOD-ERROR line per bind
// address and SMETHODS DONE, opens one listener per usable transport and
// starts its accepting task.
Setup ServerSetup(const Context& ctx, std::shared_ptr<const pt::ServerConfig> cfg);

// One client connection: WrapConn, connect to Tor, relay; counted in
// `stats`.
asio::awaitable<void> ServerHandler(base::ServerFactoryPtr f,
                                    std::shared_ptr<const pt::ServerConfig> info,
                                    std::shared_ptr<TransportStats> stats,
                                    runtime::HandlerScope& scope, net::ConnPtr conn);

// Every `interval`, the first one interval after the start, one STATUS line
// per transport in `stats`.
asio::awaitable<void> StatusReports(pt::StatusWriter& out, const StatsRegistry& stats,
                                    std::chrono::seconds interval);

}  // namespace vp::lib
