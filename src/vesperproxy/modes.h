// Client and server set-up: status lines, listeners and accepting tasks.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "net/tcp.h"

namespace vp::vesperproxy {

// Shared by the entry point, which closes them, and their accepting tasks.
using Listeners = std::vector<std::shared_ptr<net::Listener>>;

// Both run on the main task; they write their status lines, open one
// listener per usable transport and start its accepting task. They return
// whether anything was launched, and the listeners in the order opened.
std::pair<bool, Listeners> clientSetup();
std::pair<bool, Listeners> serverSetup();

// The state directory, set by the entry point once it exists.
extern std::string stateDir;

}  // namespace vp::vesperproxy
