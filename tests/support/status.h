// The Tor contract without the process: an environment from a table and a
// status-line writer whose output the test reads back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "pt/pt.h"

namespace vp::testing {

inline pt::Env EnvOf(std::map<std::string, std::string> vars) {
  return pt::Env([vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

// A StatusWriter into a pipe; Take() returns what was written since the last
// Take(). Status lines are short, so the pipe never fills.
class StatusCapture {
 public:
  StatusCapture() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) == 0)
      writer_ = std::make_unique<pt::StatusWriter>(fds_[1]);
  }
  ~StatusCapture() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  StatusCapture(const StatusCapture&) = delete;
  StatusCapture& operator=(const StatusCapture&) = delete;

  pt::StatusWriter& Writer() { return *writer_; }
  std::string Take() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  std::unique_ptr<pt::StatusWriter> writer_;
};

}  // namespace vp::testing
