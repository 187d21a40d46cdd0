// vesper-tunnel run by a test or a benchmark: started, and waited for until
// it says where it listens.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace vp::testing {

// vesper-tunnel with `o`'s arguments and options (its path is set here),
// waited for (10 s at most) until it says where it listens, or ends.
std::unique_ptr<Process> StartTunnelWith(SpawnOptions o);
std::unique_ptr<Process> StartTunnel(const std::vector<std::string>& args,
                                     bool via_intermediate_parent = false);

// The address a started vesper-tunnel said it listens on, its own bound
// address ("--listen 127.0.0.1:0" gets a port of its own), or empty.
std::string ListenAddr(const Process& p);

}  // namespace vp::testing
