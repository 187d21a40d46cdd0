#include "vesperproxy/pt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "core/format.h"
#include "core/path.h"

namespace vp::vesperproxy {

namespace {

bool keywordByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Tor splits its input at newlines and expects plain ASCII: a byte that would
// break the line (NUL, newline, anything from 0x80 up) is replaced by '?'.
void appendArg(std::string& line, std::string_view arg) {
  for (unsigned char c : arg) {
    line.push_back((c == '\0' || c == '\n' || c >= 0x80) ? '?' : static_cast<char>(c));
  }
}

std::mutex& stdoutMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

void appendEscaped(std::string& out, const std::string& s) {
  for (char c : s) {
    if (c == '\\' || c == '=' || c == ',') out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string FormatLine(std::string_view keyword, std::initializer_list<std::string_view> args) {
  if (keyword.empty()) Panic("BUG: empty status line keyword");
  for (unsigned char c : keyword) {
    if (!keywordByte(c)) Panic("BUG: invalid status line keyword");
  }
  std::string line(keyword);
  for (std::string_view a : args) {
    line.push_back(' ');
    appendArg(line, a);
  }
  line.push_back('\n');
  return line;
}

void WriteLine(std::string_view keyword, std::initializer_list<std::string_view> args) {
  std::string line = FormatLine(keyword, args);
  std::lock_guard lock(stdoutMutex());
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // Tor has gone; the watchers will end the process
    off += static_cast<size_t>(n);
  }
}

Error ptEnvError(const std::string& msg) {
  WriteLine("ENV-ERROR", {msg});
  return Error(msg);
}

Result<std::string> getenvRequired(const char* name) {
  if (auto v = Getenv(name)) return *v;
  std::string msg = Sprintf("no %s environment variable", name);
  ptEnvError(msg);
  return Fail("ENV-ERROR " + msg);
}

Result<std::string> MakeStateDir() {
  auto loc = getenvRequired("TOR_PT_STATE_LOCATION");
  if (!loc) return Fail(loc.error());
  std::string dir = CleanPath(*loc);
  // Create each missing element from the top, as mkdir -p does.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string prefix = dir.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return Fail(Sprintf("mkdir %s: %s", prefix, Error::FromErrno(err).Message()));
  }
  return dir;
}

std::string EncodeSmethodArgs(const Args& args) {
  std::string out;
  for (const auto& [key, values] : args.Map()) {
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back(',');
      appendEscaped(out, key);
      out.push_back('=');
      appendEscaped(out, v);
    }
  }
  return out;
}

std::vector<std::string> splitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace vp::vesperproxy
