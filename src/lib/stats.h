// What the bridge counts per transport, for the periodic STATUS lines to Tor
// and the metrics endpoint. Every figure is a relaxed atomic: the data path
// only ever adds, and readers take a moment's snapshot without a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vp::lib {

// How long handshakes take, in the cumulative buckets a Prometheus
// histogram reports.
class LatencyHistogram {
 public:
  // Upper bounds in seconds; a last, unbounded bucket follows.
  static constexpr std::array<double, 10> kBounds = {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

  void Observe(std::chrono::nanoseconds d);
  // Counts per bucket (not cumulative), the unbounded bucket last.
  std::array<uint64_t, kBounds.size() + 1> Counts() const;
  double SumSeconds() const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> counts_{};
  std::atomic<uint64_t> sum_nanos_{0};
};

struct TransportStats {
  explicit TransportStats(std::string transport) : name(std::move(transport)) {}

  const std::string name;
  std::atomic<uint64_t> connections{0};  // accepted
  std::atomic<uint64_t> active{0};       // accepted and not yet closed
  std::atomic<uint64_t> handshakes_ok{0};
  std::atomic<uint64_t> handshakes_failed{0};
  std::atomic<uint64_t> bytes_in{0};   // from clients, after the transport's unwrapping
  std::atomic<uint64_t> bytes_out{0};  // to clients, before the transport's wrapping
  LatencyHistogram handshake_seconds;
};

// The arguments of the STATUS line for one transport:
// TRANSPORT=<name> CONNECTIONS=.. HANDSHAKES_OK=.. HANDSHAKES_FAILED=..
// BYTES_IN=.. BYTES_OUT=..
std::vector<std::string> StatusArgs(const TransportStats& stats);

// Every transport's figures, in the order the bridge set them up.
class StatsRegistry {
 public:
  std::shared_ptr<TransportStats> Add(const std::string& transport);
  std::vector<std::shared_ptr<const TransportStats>> All() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<TransportStats>> all_;
};

}  // namespace vp::lib
