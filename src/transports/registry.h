// The transports by the name Tor uses: one registry per client or bridge, so
// that each has transports of its own (vesper's options and reporter among
// them). Filled once by NewRegistry, then read-only and safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transports/base/base.h"

namespace vp::transports {

// The options meant for the transports, which a front end takes from its
// command line or configuration.
struct TransportOptions {
  // -vesper-distBias: vesper's length and delay tables use biased weights.
  bool vesper_dist_bias = false;
  // -vesper-replay_redis URL: vesper bridges share their replay filter
  // through that Redis server; empty for none.
  std::string vesper_replay_redis;
  // Where transports tell the operator of what is not about one connection.
  base::Reporter report;
};

class Registry {
 public:
  // "transport '%s' already registered" when the name is taken.
  Result<void> Register(base::TransportPtr transport);
  // All registered names, in no particular order.
  std::vector<std::string> Transports() const;
  // The transport registered under exactly that name, or null.
  base::TransportPtr Get(const std::string& name) const;

 private:
  std::map<std::string, base::TransportPtr> transports_;
};

// A registry holding the program's transports, registered in their fixed
// order.
Result<std::unique_ptr<Registry>> NewRegistry(const TransportOptions& options = {});

}  // namespace vp::transports
