// The registry of transports, by the name Tor uses.
#pragma once

#include <string>
#include <vector>

#include "transports/base/base.h"

namespace vp::transports {

// "transport '%s' already registered" when the name is taken.
Result<void> Register(base::TransportPtr transport);
// All registered names, in no particular order.
std::vector<std::string> Transports();
// The transport registered under exactly that name, or null.
base::TransportPtr Get(const std::string& name);
// The program options meant for the transports, defined on the command line
// by the entry point.
struct TransportOptions {
  // -vesper-distBias: vesper's length and delay tables use biased weights.
  bool vesper_dist_bias = false;
  // -vesper-replay_redis URL: vesper bridges share their replay filter
  // through that Redis server; empty for none.
  std::string vesper_replay_redis;
  // Where transports tell the operator of what is not about one connection.
  base::Reporter report;
};

// Registers the program's transports in their fixed order.
Result<void> Init(const TransportOptions& options = {});

}  // namespace vp::transports
