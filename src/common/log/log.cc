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

Sink& ProcessSink() {
  // Never destroyed: threads of the program may still log while it ends.
  static Sink* s = new Sink(STDERR_FILENO);
  return *s;
}

constinit thread_local Sink* installed = nullptr;

}  // namespace

Sink::Sink(int fd) : fd_(fd) {}

Sink::~Sink() {
  {
    std::lock_guard lock(limits_mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  std::lock_guard lock(mu_);
  if (fd_ > STDERR_FILENO) ::close(fd_);
}

Sink& Current() {
  return installed != nullptr ? *installed : ProcessSink();
}

void InstallOnThread(Sink* sink) {
  installed = sink;
}

SinkScope::SinkScope(Sink* sink) : previous_(installed) {
  installed = sink;
}

SinkScope::~SinkScope() {
  installed = previous_;
}

bool Sink::Writes(int min_level) const {
  return (enabled_ || has_fn_) && level_ >= min_level;
}

void Sink::WriteLine(std::string_view tag, int min_level, std::string_view message) {
  std::string line = Timestamp();
  const size_t stamp = line.size();
  line.append(tag);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu_);
  if (fd_ >= 0) WriteAll(fd_, line);
  if (fn_) fn_(min_level, std::string_view(line).substr(stamp, line.size() - stamp - 1));
}

bool Sink::FlushExpired(std::chrono::steady_clock::time_point now) {
  bool remain = false;
  for (auto& [key, k] : kinds_) {
    if (k.suppressed == 0) continue;
    if (now - k.started < kLimitInterval) {
      remain = true;
      continue;
    }
    WriteLine(TagOf(k.level), k.level,
              Sprintf("%s: suppressed %d similar messages", k.label, k.suppressed));
    k.suppressed = 0;
  }
  return remain;
}

void Sink::FlusherLoop() {
  std::unique_lock lock(limits_mu_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_ || stopping_; });
    if (stopping_) {
      FlushExpired(std::chrono::steady_clock::time_point::max());
      return;
    }
    wake_.wait_for(lock, kLimitInterval, [this] { return stopping_; });
    pending_ = FlushExpired(stopping_ ? std::chrono::steady_clock::time_point::max()
                                      : std::chrono::steady_clock::now());
  }
}

bool Sink::Admit(int min_level, std::string_view source, std::string_view what) {
  if (!Writes(min_level)) return false;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(limits_mu_);
  FlushExpired(now);
  auto it = kinds_.find(std::tuple(min_level, source, what));
  if (it == kinds_.end()) {
    Kind k;
    const size_t end = what.find_first_of(":%");
    std::string_view name = what.substr(0, end);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    k.label = std::string(source) + " - " + std::string(name);
    k.level = min_level;
    k.started = now;
    it = kinds_.emplace(std::tuple(min_level, std::string(source), std::string(what)), std::move(k))
             .first;
  }
  Kind& k = it->second;
  if (now - k.started >= kLimitInterval) {
    k.started = now;
    k.written = 0;
  }
  if (k.written < kLinesPerKind) {
    ++k.written;
    return true;
  }
  ++k.suppressed;
  if (!pending_ && !stopping_) {
    pending_ = true;
    if (!flusher_.joinable()) flusher_ = std::thread([this] { FlusherLoop(); });
    wake_.notify_one();
  }
  return false;
}

Result<void> Sink::SetLevel(std::string_view level) {
  std::string upper(level);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static constexpr std::pair<std::string_view, int> kLevels[] = {
      {"ERROR", kLevelError}, {"WARN", kLevelWarn}, {"INFO", kLevelInfo}, {"DEBUG", kLevelDebug}};
  for (const auto& [name, value] : kLevels) {
    if (upper == name) {
      level_ = value;
      return {};
    }
  }
  return Fail(Sprintf("invalid log level '%s'", level));
}

Result<void> Sink::Init(Output output, const std::string& log_file_path, Scrub scrub) {
  const bool enable = output == Output::kFile;
  int old_fd = -1;
  if (enable) {
    auto fd = OpenForAppend(log_file_path);
    if (!fd) return Fail(fd.error());
    std::lock_guard lock(mu_);
    old_fd = std::exchange(fd_, *fd);  // kept open until Reopen replaces it
    path_ = log_file_path;
  } else {
    std::lock_guard lock(mu_);
    old_fd = std::exchange(fd_, -1);
  }
  if (old_fd > STDERR_FILENO) ::close(old_fd);
  enabled_ = enable;
  unsafe_ = scrub == Scrub::kNothing;
  return {};
}

void Sink::SetCallback(LineFn fn) {
  std::lock_guard lock(mu_);
  has_fn_ = static_cast<bool>(fn);
  fn_ = std::move(fn);
}

void Sink::Write(std::string_view tag, int min_level, const std::string& message) {
  if (!Writes(min_level)) return;
  WriteLine(tag, min_level, message);
}

void Sink::WriteFatal(const std::string& message) {
  WriteLine("", kLevelError, message);
}

Result<void> Sink::Reopen() {
  std::string path;
  {
    std::lock_guard lock(mu_);
    if (!enabled_ || path_.empty()) return {};
    path = path_;
  }
  auto fd = OpenForAppend(path);
  if (!fd) return Fail(fd.error());
  int old_fd;
  {
    // A line is written whole under the lock, so every line lands entirely
    // in the old file or entirely in the new one.
    std::lock_guard lock(mu_);
    old_fd = std::exchange(fd_, *fd);
  }
  if (old_fd > STDERR_FILENO) ::close(old_fd);
  return {};
}

bool Admit(int min_level, std::string_view source, std::string_view what) {
  return Current().Admit(min_level, source, what);
}

Result<void> SetLogLevel(std::string_view level) {
  return Current().SetLevel(level);
}

Result<void> Init(Output output, const std::string& log_file_path, Scrub scrub) {
  return Current().Init(output, log_file_path, scrub);
}

bool Enabled() {
  return Current().Enabled();
}
bool Unsafe() {
  return Current().Unsafe();
}
int CurrentLevel() {
  return Current().Level();
}

void Write(std::string_view tag, int min_level, const std::string& message) {
  Current().Write(tag, min_level, message);
}

Result<void> Reopen() {
  return Current().Reopen();
}

void Fatal(const std::string& message) {
  Current().WriteFatal(message);
  std::fflush(stdout);
  std::_Exit(1);
}

void Fatal(const std::string& message, const std::string& advice) {
  Current().WriteFatal(message);
  Fatal(advice);
}

std::string ElideAddr(std::string_view addr) {
  if (Unsafe()) return std::string(addr);
  auto hp = net::SplitHostPort(addr);
  if (!hp) return "[scrubbed]";
  return "[scrubbed]:" + hp->second;
}

std::string ElideError(const Error& err) {
  if (Unsafe()) return err.Message();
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
