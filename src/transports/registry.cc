#include "transports/registry.h"

#include <map>
#include <mutex>

#include "core/format.h"
#include "transports/brume/brume.h"
#include "transports/courierlite/courierlite.h"
#include "transports/motley/motley.h"
#include "transports/nimbus/nimbus.h"
#include "transports/vesper/factories.h"

namespace vp::transports {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, base::TransportPtr> transports;
};

Registry& ProcessRegistry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

Result<void> Register(base::TransportPtr transport) {
  Registry& r = ProcessRegistry();
  std::lock_guard lock(r.mu);
  std::string name = transport->Name();
  if (r.transports.contains(name)) return Fail(Sprintf("transport '%s' already registered", name));
  r.transports.emplace(std::move(name), std::move(transport));
  return {};
}

std::vector<std::string> Transports() {
  Registry& r = ProcessRegistry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> names;
  names.reserve(r.transports.size());
  for (const auto& [name, _] : r.transports) names.push_back(name);
  return names;
}

base::TransportPtr Get(const std::string& name) {
  Registry& r = ProcessRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.transports.find(name);
  return it == r.transports.end() ? nullptr : it->second;
}

Result<void> Init(const TransportOptions& options) {
  // One Register per transport, in the order they are offered, each as
  //   if (auto r = Register(std::make_shared<brume::Transport>()); !r) return r;
  // so that the first failure stops the list.
  if (auto r = Register(courierlite::NewTransport()); !r) return r;
  if (auto r = Register(brume::NewTransport()); !r) return r;
  if (auto r = Register(nimbus::NewTransport()); !r) return r;
  if (auto r = Register(vesper::NewTransport({.dist_bias = options.vesper_dist_bias,
                                              .replay_redis = options.vesper_replay_redis,
                                              .report = options.report}));
      !r) {
    return r;
  }
  if (auto r = Register(motley::NewTransport()); !r) return r;
  return {};
}

}  // namespace vp::transports
