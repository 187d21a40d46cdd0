#include "lib/stats.h"

#include <algorithm>

namespace vp::lib {

void LatencyHistogram::Observe(std::chrono::nanoseconds d) {
  const double seconds = std::chrono::duration<double>(d).count();
  auto it = std::lower_bound(kBounds.begin(), kBounds.end(), seconds);
  counts_[static_cast<size_t>(it - kBounds.begin())].fetch_add(1, std::memory_order_relaxed);
  sum_nanos_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(d.count(), 0)),
                       std::memory_order_relaxed);
}

std::array<uint64_t, LatencyHistogram::kBounds.size() + 1> LatencyHistogram::Counts() const {
  std::array<uint64_t, kBounds.size() + 1> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

double LatencyHistogram::SumSeconds() const {
  return static_cast<double>(sum_nanos_.load(std::memory_order_relaxed)) / 1e9;
}

std::vector<std::string> StatusArgs(const TransportStats& stats) {
  auto field = [](const char* key, const std::atomic<uint64_t>& v) {
    return std::string(key) + "=" + std::to_string(v.load(std::memory_order_relaxed));
  };
  return {"TRANSPORT=" + stats.name,
          field("CONNECTIONS", stats.connections),
          field("HANDSHAKES_OK", stats.handshakes_ok),
          field("HANDSHAKES_FAILED", stats.handshakes_failed),
          field("BYTES_IN", stats.bytes_in),
          field("BYTES_OUT", stats.bytes_out)};
}

std::shared_ptr<TransportStats> StatsRegistry::Add(const std::string& transport) {
  auto stats = std::make_shared<TransportStats>(transport);
  std::lock_guard lock(mu_);
  all_.push_back(stats);
  return stats;
}

std::vector<std::shared_ptr<const TransportStats>> StatsRegistry::All() const {
  std::lock_guard lock(mu_);
  return {all_.begin(), all_.end()};
}

}  // namespace vp::lib
