#include "transports/registry.h"

#include "core/format.h"
#include "transports/brume/brume.h"
#include "transports/courierlite/courierlite.h"
#include "transports/motley/motley.h"
#include "transports/nimbus/nimbus.h"
#include "transports/vesper/factories.h"

namespace vp::transports {

Result<void> Registry::Register(base::TransportPtr transport) {
  std::string name = transport->Name();
  if (transports_.contains(name)) return Fail(Sprintf("transport '%s' already registered", name));
  transports_.emplace(std::move(name), std::move(transport));
  return {};
}

std::vector<std::string> Registry::Transports() const {
  std::vector<std::string> names;
  names.reserve(transports_.size());
  for (const auto& [name, _] : transports_) names.push_back(name);
  return names;
}

base::TransportPtr Registry::Get(const std::string& name) const {
  auto it = transports_.find(name);
  return it == transports_.end() ? nullptr : it->second;
}

Result<std::unique_ptr<Registry>> NewRegistry(const TransportOptions& options) {
  auto r = std::make_unique<Registry>();
  // One Register per transport, in the order they are offered, so that the
  // first failure stops the list.
  if (auto st = r->Register(courierlite::NewTransport()); !st) return Fail(st.error());
  if (auto st = r->Register(brume::NewTransport()); !st) return Fail(st.error());
  if (auto st = r->Register(nimbus::NewTransport()); !st) return Fail(st.error());
  if (auto st = r->Register(vesper::NewTransport({.dist_bias = options.vesper_dist_bias,
                                                  .replay_redis = options.vesper_replay_redis,
                                                  .report = options.report}));
      !st) {
    return Fail(st.error());
  }
  if (auto st = r->Register(motley::NewTransport()); !st) return Fail(st.error());
  return r;
}

}  // namespace vp::transports
