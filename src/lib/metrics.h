// The optional metrics endpoint of a bridge: Prometheus text over HTTP on
// the address -metricsAddr names, served from a thread of its own so that
// no scrape, however slow or malformed, holds up a connection in progress.
// It reports per-transport counters and process figures, never a client's
// address.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "lib/stats.h"

namespace vp::lib {

// Figures of the running process, read from /proc and getrusage. A figure
// that cannot be read (a confining profile that denies /proc/self, say) is
// absent and left out of the exposition: a 0 would read as a real value.
struct ProcessFigures {
  std::optional<uint64_t> resident_bytes;
  std::optional<uint64_t> open_fds;
  std::optional<double> cpu_seconds;
  double start_time_seconds = 0;  // since the Unix epoch
};
ProcessFigures ReadProcessFigures(std::chrono::system_clock::time_point started);

// The exposition text: every transport's counters, active connections and
// handshake latency histogram, then the process figures. Fractions are in
// their shortest form that reads back as the same double (le="0.05").
std::string RenderMetrics(const StatsRegistry& stats, const ProcessFigures& process);

// A request's header block may be at most this long, and the whole
// exchange (the request arriving, the answer leaving) may take at most
// kRequestTimeout.
inline constexpr size_t kMaxRequestHeader = 8192;
inline constexpr std::chrono::seconds kRequestTimeout{2};

// The endpoint serves at most this many connections at once; one beyond
// them is accepted and closed at once, so that a flood of idle connections
// holds a fixed number of descriptors.
inline constexpr size_t kMaxConnections = 16;
// The endpoint never takes one of the last descriptors under the process's
// limit: those belong to the tunnels.
inline constexpr int kDescriptorReserve = 64;
// The page is rendered at most once per kRenderInterval (scrapers in
// between get the same text), and at most kScrapesPerSecond requests are
// answered per second, beyond a burst of as many; the rest get 429 at once.
// Together they bound the CPU that scrapers can take.
inline constexpr std::chrono::milliseconds kRenderInterval{250};
inline constexpr int kScrapesPerSecond = 20;

class MetricsServer {
 public:
  virtual ~MetricsServer() = default;
  virtual std::string Addr() const = 0;
};

// Opens the listener and starts serving on a thread of its own. `stats`
// must outlive the server.
Result<std::unique_ptr<MetricsServer>> StartMetricsServer(
    const boost::asio::ip::tcp::endpoint& addr, const StatsRegistry& stats);

}  // namespace vp::lib
