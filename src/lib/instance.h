// One embedded client or bridge: what the C interface's handles hold.
//
// An Instance owns everything it runs: its log sink, its status-line writer,
// its transports, a main io_context on a thread of its own (accepting, the
// STATUS reports), the worker pool and the metrics server.
// Every thread it starts logs to its own sink. Start returns once the
// listeners are open; the destructor closes every listener and connection
// and returns when every thread has been joined.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "common/log/log.h"
#include "lib/context.h"
#include "lib/metrics.h"
#include "lib/stats.h"
#include "pt/pt.h"
#include "runtime/handler_count.h"
#include "transports/registry.h"

namespace vp::lib {

// The configuration keys, in the order their error codes follow.
std::span<const std::string_view> Keys();
// The key's index in Keys(), or none.
std::optional<size_t> KeyIndex(std::string_view key);
// What is wrong with the value for a known key, or none when it can be used.
// Values Tor's own readers check (addresses, transport lists) are checked at
// start.
std::optional<std::string> CheckValue(std::string_view key, std::string_view value);

struct Config {
  std::map<std::string, std::string, std::less<>> values;
  common::log::LineFn log;
  pt::StatusWriter::Sink status;
  std::function<void(int delta)> conn_events;
};

enum class Mode { kClient, kBridge };

class Instance : public runtime::HandlerCount {
 public:
  static std::expected<std::unique_ptr<Instance>, StartError> Start(const Config& cfg, Mode mode);
  ~Instance() override;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // The transport's port, or -1.
  int Port(std::string_view transport) const;
  // The bridge's client arguments for the transport, or null.
  const char* ClientArgs(std::string_view transport) const;
  int Connections() const { return connections_.load(); }
  void CloseListeners();
  Result<void> ReopenLog() { return sink_.Reopen(); }

  void OnHandlerStart() override;
  void OnHandlerFinish() override;

 private:
  Instance() = default;
  std::optional<StartError> Run(const Config& cfg, Mode mode);
  void Stop();

  // Declared first, destroyed last: every other member may log as it goes.
  common::log::Sink sink_;
  std::unique_ptr<pt::StatusWriter> status_;
  std::function<void(int)> conn_events_;
  std::atomic<int> connections_{0};
  std::atomic<bool> proxy_refused_{false};
  std::unique_ptr<transports::Registry> registry_;
  StatsRegistry stats_;
  std::unique_ptr<boost::asio::io_context> main_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::unique_ptr<net::IoPool> pool_;
  std::unique_ptr<MetricsServer> metrics_;
  Context ctx_;
  Setup setup_;
  std::thread main_thread_;
};

}  // namespace vp::lib
