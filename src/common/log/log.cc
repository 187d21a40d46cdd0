#include "common/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "core/file.h"
#include "core/local_time.h"
#include "net/address.h"

namespace vp::common::log {

namespace {

// The destination: a file descriptor, or -1 for the dropping sink.
struct Logger {
  std::mutex mu;
  int fd = STDERR_FILENO;
  std::string path;  // the log file's, once Init has opened it
};

Logger& ProcessLogger() {
  // Never destroyed: worker threads may still log while the process ends.
  static Logger* l = new Logger;
  return *l;
}

// Written during start-up only, before any connection task exists; atomics
// keep a late reader on another thread well defined all the same.
std::atomic<int> log_level{kLevelInfo};
std::atomic<bool> enable_logging{false};
std::atomic<bool> unsafe_logging{false};

std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  const std::tm tm = LocalTime(now);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void WriteAll(int fd, const std::string& s) {
  // A failing log has nowhere to be reported.
  (void)WriteFull(fd, s);
}

void WriteLine(std::string_view tag, std::string_view message) {
  std::string line = Timestamp();
  line.append(tag);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  Logger& l = ProcessLogger();
  std::lock_guard lock(l.mu);
  if (l.fd >= 0) WriteAll(l.fd, line);
}

std::string_view TagOf(int min_level) {
  switch (min_level) {
    case kLevelError:
      return "[ERROR]: ";
    case kLevelWarn:
      return "[WARN]: ";
    case kLevelInfo:
    case kLevelDebug:
      return "[INFO]: ";
    default:
      return "[NOTICE]: ";
  }
}

struct RateLimits {
  struct Kind {
    std::string label;
    int level = 0;
    std::chrono::steady_clock::time_point started;
    int written = 0;
    uint64_t suppressed = 0;
  };
  std::mutex mu;
  // Keyed by level, source and format: a fixed set, as the formats are.
  std::map<std::tuple<int, std::string, std::string>, Kind, std::less<>> kinds;
  // Some kind holds a count not yet written; the flusher then wakes each
  // interval, so that a count goes out even when its flood has stopped.
  bool pending = false;
  bool flusher_started = false;
  std::condition_variable wake;

  // Writes the counts whose second is over; true while others remain.
  bool FlushExpired(std::chrono::steady_clock::time_point now) {
    bool remain = false;
    for (auto& [key, k] : kinds) {
      if (k.suppressed == 0) continue;
      if (now - k.started < kLimitInterval) {
        remain = true;
        continue;
      }
      WriteLine(TagOf(k.level),
                Sprintf("%s: suppressed %d similar messages", k.label, k.suppressed));
      k.suppressed = 0;
    }
    return remain;
  }

  void FlusherLoop() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [this] { return pending; });
      wake.wait_for(lock, kLimitInterval);
      pending = FlushExpired(std::chrono::steady_clock::now());
    }
  }
};

RateLimits& Limits() {
  // Never destroyed, like the logger; its flusher thread runs until the
  // process ends.
  static RateLimits* r = new RateLimits;
  return *r;
}

}  // namespace

bool Admit(int min_level, std::string_view source, std::string_view what) {
  if (!enable_logging || log_level < min_level) return false;
  const auto now = std::chrono::steady_clock::now();
  RateLimits& r = Limits();
  std::lock_guard lock(r.mu);
  r.FlushExpired(now);
  auto it = r.kinds.find(std::tuple(min_level, source, what));
  if (it == r.kinds.end()) {
    RateLimits::Kind k;
    const size_t end = what.find_first_of(":%");
    std::string_view name = what.substr(0, end);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    k.label = std::string(source) + " - " + std::string(name);
    k.level = min_level;
    k.started = now;
    it =
        r.kinds.emplace(std::tuple(min_level, std::string(source), std::string(what)), std::move(k))
            .first;
  }
  RateLimits::Kind& k = it->second;
  if (now - k.started >= kLimitInterval) {
    k.started = now;
    k.written = 0;
  }
  if (k.written < kLinesPerKind) {
    ++k.written;
    return true;
  }
  ++k.suppressed;
  if (!r.pending) {
    r.pending = true;
    if (!r.flusher_started) {
      r.flusher_started = true;
      std::thread([&r] { r.FlusherLoop(); }).detach();
    }
    r.wake.notify_one();
  }
  return false;
}

Result<void> SetLogLevel(std::string_view level) {
  std::string upper(level);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static constexpr std::pair<std::string_view, int> kLevels[] = {
      {"ERROR", kLevelError}, {"WARN", kLevelWarn}, {"INFO", kLevelInfo}, {"DEBUG", kLevelDebug}};
  for (const auto& [name, value] : kLevels) {
    if (upper == name) {
      log_level = value;
      return {};
    }
  }
  return Fail(Sprintf("invalid log level '%s'", level));
}

Result<void> Init(Output output, const std::string& log_file_path, Scrub scrub) {
  const bool enable = output == Output::kFile;
  Logger& l = ProcessLogger();
  if (enable) {
    auto fd = OpenForAppend(log_file_path);
    if (!fd) return Fail(fd.error());
    std::lock_guard lock(l.mu);
    l.fd = *fd;  // kept open until Reopen replaces it
    l.path = log_file_path;
  } else {
    std::lock_guard lock(l.mu);
    l.fd = -1;
  }
  enable_logging = enable;
  unsafe_logging = scrub == Scrub::kNothing;
  return {};
}

bool Enabled() {
  return enable_logging;
}
bool Unsafe() {
  return unsafe_logging;
}
int CurrentLevel() {
  return log_level;
}

void Write(std::string_view tag, int min_level, const std::string& message) {
  if (!enable_logging || log_level < min_level) return;
  WriteLine(tag, message);
}

Result<void> Reopen() {
  Logger& l = ProcessLogger();
  std::string path;
  {
    std::lock_guard lock(l.mu);
    if (!enable_logging || l.path.empty()) return {};
    path = l.path;
  }
  auto fd = OpenForAppend(path);
  if (!fd) return Fail(fd.error());
  int old_fd;
  {
    // A line is written whole under the lock, so every line lands entirely
    // in the old file or entirely in the new one.
    std::lock_guard lock(l.mu);
    old_fd = std::exchange(l.fd, *fd);
  }
  if (old_fd > STDERR_FILENO) ::close(old_fd);
  return {};
}

void Fatal(const std::string& message) {
  WriteLine("", message);
  std::fflush(stdout);
  std::_Exit(1);
}

void Fatal(const std::string& message, const std::string& advice) {
  WriteLine("", message);
  Fatal(advice);
}

std::string ElideAddr(std::string_view addr) {
  if (unsafe_logging) return std::string(addr);
  auto hp = net::SplitHostPort(addr);
  if (!hp) return "[scrubbed]";
  return "[scrubbed]:" + hp->second;
}

std::string ElideError(const Error& err) {
  if (unsafe_logging) return err.Message();
  const ErrorData& d = err.Data();
  // The bare text kept as the cause of DNS and address errors.
  auto bare = [&d]() -> std::string { return d.cause ? d.cause->message : d.message; };
  switch (d.kind) {
    case ErrorKind::kPlain:
      return d.message;
    case ErrorKind::kDns:
      return "lookup [scrubbed] on [scrubbed]: " + bare();
    case ErrorKind::kAddr:
      return bare() + " [scrubbed]";
    case ErrorKind::kOp:
      // A cause that names the target (a lookup, an address parse, a nested
      // operation) gets the same treatment; a system error's text is kept.
      if (!d.cause) return d.op + ": <nil>";
      if (d.cause->kind == ErrorKind::kPlain || d.cause->kind == ErrorKind::kNet) {
        return d.op + ": " + d.cause->message;
      }
      return d.op + ": " + ElideError(Error(d.cause));
    case ErrorKind::kInvalidAddr:
      return "invalid address error";
    case ErrorKind::kUnknownNetwork:
      return "unknown network [scrubbed]";
    case ErrorKind::kNet:
      break;
  }
  return "network error: <" + d.type_name + ">";
}

}  // namespace vp::common::log
