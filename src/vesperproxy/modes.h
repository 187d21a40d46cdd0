// Client and server set-up: status lines, listeners and accepting tasks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/tcp.h"

namespace vp::vesperproxy {

namespace asio = boost::asio;

// Shared by the entry point, which closes them, and their accepting tasks.
using Listeners = std::vector<std::shared_ptr<net::Listener>>;

// Both run on the main task; they write their status lines, open one
// listener per usable transport and start its accepting task on `mainEx`
// (the executor of the main io_context, the one the entry point runs).
// Accepted connections are placed on the workers of net::IoPool, and each
// connection's handler runs on its own connection's executor. They return
// whether anything was launched, and the listeners in the order opened.
std::pair<bool, Listeners> clientSetup(asio::any_io_executor mainEx);
std::pair<bool, Listeners> serverSetup(asio::any_io_executor mainEx);

// The state directory, set by the entry point once it exists (defined in
// modes.cc so that tests of the set-up link without the entry point).
extern std::string stateDir;

}  // namespace vp::vesperproxy
