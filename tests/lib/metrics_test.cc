// The exposition text as a scraper reads it: fractions in their shortest
// form, and a process figure that could not be read left out, not shown as 0.
#include "lib/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vp::lib {
namespace {

using namespace std::chrono_literals;

TEST(MetricsText, BoundsAndSumsInShortestForm) {
  StatsRegistry stats;
  auto s = stats.Add("vesper");
  s->handshake_seconds.Observe(30ms);
  s->handshake_seconds.Observe(70ms);
  ProcessFigures f;
  f.resident_bytes = 4096;
  f.open_fds = 7;
  f.cpu_seconds = 0.1;
  f.start_time_seconds = 1767571200.25;
  const std::string text = RenderMetrics(stats, f);
  for (const char* line : {
           "vesperproxy_handshake_seconds_bucket{transport=\"vesper\",le=\"0.01\"} 0\n",
           "vesperproxy_handshake_seconds_bucket{transport=\"vesper\",le=\"0.05\"} 1\n",
           "vesperproxy_handshake_seconds_bucket{transport=\"vesper\",le=\"0.1\"} 2\n",
           "vesperproxy_handshake_seconds_bucket{transport=\"vesper\",le=\"2.5\"} 2\n",
           "vesperproxy_handshake_seconds_bucket{transport=\"vesper\",le=\"30\"} 2\n",
           "vesperproxy_handshake_seconds_bucket{transport=\"vesper\",le=\"+Inf\"} 2\n",
           "vesperproxy_handshake_seconds_sum{transport=\"vesper\"} 0.1\n",
           "process_resident_memory_bytes 4096\n",
           "process_open_fds 7\n",
           "process_cpu_seconds_total 0.1\n",
           "process_start_time_seconds 1767571200.25\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  EXPECT_EQ(text.find("00000"), std::string::npos) << text;
}

// Under a profile that denies /proc/self/statm and /proc/self/fd those two
// are absent; what was read is still there.
TEST(MetricsText, UnreadableFiguresAreLeftOut) {
  StatsRegistry stats;
  stats.Add("brume");
  ProcessFigures f;
  f.cpu_seconds = 2;
  f.start_time_seconds = 5;
  const std::string text = RenderMetrics(stats, f);
  EXPECT_EQ(text.find("process_resident_memory_bytes"), std::string::npos) << text;
  EXPECT_EQ(text.find("process_open_fds"), std::string::npos) << text;
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("process_start_time_seconds 5\n"), std::string::npos) << text;

  // The running process can read its own: every figure is there.
  const std::string own =
      RenderMetrics(stats, ReadProcessFigures(std::chrono::system_clock::now()));
  for (const char* name : {"\nprocess_resident_memory_bytes ", "\nprocess_open_fds ",
                           "\nprocess_cpu_seconds_total ", "\nprocess_start_time_seconds "}) {
    EXPECT_NE(own.find(name), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace vp::lib
