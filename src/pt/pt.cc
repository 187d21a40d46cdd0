#include "pt/pt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "core/file.h"
#include "core/format.h"
#include "core/path.h"
#include "pt/process_env.h"

namespace vp::pt {

namespace {

bool KeywordByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Tor splits its input at newlines and expects plain ASCII: a byte that would
// break the line (NUL, newline, anything from 0x80 up) is replaced by '?'.
void AppendArg(std::string& line, std::string_view arg) {
  // Reading the bytes as unsigned makes the 0x80 test work where char is signed. A two-byte UTF-8
  // character becomes two question marks.
  for (unsigned char c : arg) {
    line.push_back((c == '\0' || c == '\n' || c >= 0x80) ? '?' : static_cast<char>(c));
  }
}

void AppendEscaped(std::string& out, const std::string& s) {
  for (char c : s) {
    if (c == '\\' || c == '=' || c == ',') out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

Env Env::Process() {
  return Env([](const std::string& name) { return ProcessEnvVar(name); });
}

std::optional<std::string> Env::Get(const std::string& name) const {
  // An Env without a lookup function reports each variable as unset instead of throwing. Treating
  // empty as unset here spares the callers that test.
  auto v = lookup_ ? lookup_(name) : std::nullopt;
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string FormatLine(std::string_view keyword, std::initializer_list<std::string_view> args) {
  // A bad keyword is a programming error and panics, while arguments may hold outside data and
  // merely have bytes replaced.
  if (keyword.empty()) Panic("BUG: empty status line keyword");
  for (unsigned char c : keyword) {
    if (!KeywordByte(c)) Panic("BUG: invalid status line keyword");
  }
  std::string line(keyword);
  for (std::string_view a : args) {
    line.push_back(' ');
    AppendArg(line, a);
  }
  line.push_back('\n');
  return line;
}

StatusWriter::StatusWriter(int fd, size_t queue_bytes) : fd_(fd), queue_limit_(queue_bytes) {}

StatusWriter::StatusWriter(Sink sink, size_t queue_bytes)
    : fd_(-1), sink_(std::move(sink)), queue_limit_(queue_bytes) {}

void StatusWriter::Put(std::string_view lines) {
  if (sink_) {
    sink_(lines);
  } else if (fd_ >= 0) {
    // A failure means Tor has gone; the watchers will end the process.
    (void)WriteFull(fd_, lines);
  }
}

StatusWriter::~StatusWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void StatusWriter::WriteLine(std::string_view keyword,
                             std::initializer_list<std::string_view> args) {
  WriteText(FormatLine(keyword, args));
}

void StatusWriter::WriteText(std::string_view line) {
  std::unique_lock lock(mu_);
  if (!queued_) {
    Put(line);
    return;
  }
  if (queue_.size() + line.size() > queue_limit_) {
    ++dropped_;
    return;
  }
  queue_.append(line);
  lock.unlock();
  changed_.notify_all();
}

void StatusWriter::StartQueue() {
  std::lock_guard lock(mu_);
  if (queued_) return;
  queued_ = true;
  writer_ = std::thread([this] { WriterLoop(); });
}

bool StatusWriter::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit,
                           [this] { return queue_.empty() && !writing_ && dropped_ == 0; });
}

void StatusWriter::WriterLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty() || dropped_ > 0; });
    if (queue_.empty() && dropped_ == 0) return;  // stopping, and all written
    std::string batch;
    if (!queue_.empty()) {
      batch.swap(queue_);
    } else {
      // Drained: what was lost is said once, and only after everything
      // that was kept, so that Tor reads the lines in the order written.
      batch = FormatLogLine(LogSeverity::kWarning, Sprintf(kDroppedFormat, dropped_));
      dropped_ = 0;
    }
    writing_ = true;
    lock.unlock();
    // Whole lines in one write: this thread is the only writer now.
    Put(batch);
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

std::string_view SeverityName(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::kError:
      return "error";
    case LogSeverity::kWarning:
      return "warning";
    case LogSeverity::kNotice:
      return "notice";
    case LogSeverity::kInfo:
      return "info";
    case LogSeverity::kDebug:
      return "debug";
  }
  // Reached for a value outside the enumerators; leaving out a default case lets the compiler warn
  // when a new one is not handled.
  return "notice";
}

std::string QuoteValue(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // What comes out is printable ASCII, with a newline already turned into a backslash and an
        // "n", so the replacement in FormatLine finds nothing left to change.
        out.push_back((c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatLogLine(LogSeverity severity, std::string_view message) {
  const std::string severity_arg = "SEVERITY=" + std::string(SeverityName(severity));
  const std::string message_arg = "MESSAGE=" + QuoteValue(message);
  return FormatLine("LOG", {severity_arg, message_arg});
}

void StatusWriter::WriteLog(LogSeverity severity, std::string_view message) {
  WriteText(FormatLogLine(severity, message));
}

std::optional<std::string> LogLimiter::Admit(const std::string& key, std::string_view message,
                                             Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = slots_.try_emplace(key);
  Slot& slot = it->second;
  // A new key is admitted whatever its slot holds. Suppressed messages do not move last, so a
  // steady stream still gets through about once per interval. With 10 seconds, a message at 0
  // passes, those at 3 and 7 are counted, and one at 12 goes out with "(2 similar suppressed)".
  if (!fresh && now - slot.last < interval_) {
    ++slot.suppressed;
    return std::nullopt;
  }
  std::string text(message);
  if (slot.suppressed > 0) text += Sprintf(" (%d similar suppressed)", slot.suppressed);
  slot.last = now;
  slot.suppressed = 0;
  return text;
}

Error PtEnvError(StatusWriter& out, const std::string& msg) {
  out.WriteLine("ENV-ERROR", {msg});
  return Error(msg);
}

Result<std::string> GetenvRequired(const Env& env, StatusWriter& out, const char* name) {
  if (auto v = env.Get(name)) return *v;
  std::string msg = Sprintf("no %s environment variable", name);
  PtEnvError(out, msg);
  return Fail("ENV-ERROR " + msg);
}

Result<bool> PtIsClient(const Env& env, StatusWriter& out) {
  bool client = env.Get("TOR_PT_CLIENT_TRANSPORTS").has_value();
  bool server = env.Get("TOR_PT_SERVER_TRANSPORTS").has_value();
  if (client && server) {
    return Fail(PtEnvError(out, "TOR_PT_[CLIENT,SERVER]_TRANSPORTS both set"));
  }
  if (client) return true;
  if (server) return false;
  // With neither variable set, no status line is written, unlike when both are.
  return Fail("not launched as a managed transport");
}

bool PtShouldExitOnStdinClose(const Env& env) {
  // An unset variable is an empty optional and compares unequal to "1", so the answer is then
  // false.
  return env.Get("TOR_PT_EXIT_ON_STDIN_CLOSE") == "1";
}

Result<std::string> MakeStateDir(const Env& env, StatusWriter& out) {
  auto loc = GetenvRequired(env, out, "TOR_PT_STATE_LOCATION");
  if (!loc) return Fail(loc.error());
  std::string dir = CleanPath(*loc);
  // Only the message reaches Tor (ENV-ERROR), as it always has.
  if (auto r = MakeDirectories(dir); !r) return Fail(r.error().Message());
  return dir;
}

std::string EncodeSmethodArgs(const Args& args) {
  std::string out;
  for (const auto& [key, values] : args.Map()) {
    // The key is repeated for each value, and separators inside the data are escaped: key k with
    // values "a,b" and "c" gives k=a\,b,k=c. A key without values leaves no trace.
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back(',');
      AppendEscaped(out, key);
      out.push_back('=');
      AppendEscaped(out, v);
    }
  }
  return out;
}

std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    // Empty pieces are kept: "a,,b" gives three strings and an empty input gives one empty string.
    // Without a further comma the count is npos - start, which is large enough for substr to take
    // the whole rest.
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace vp::pt
