#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "common/log/log.h"
#include "core/format.h"
#include "runtime/process_setup.h"

namespace vp::runtime {

namespace log = common::log;

bool GuardStandardDescriptors() {
  bool stdin_open = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == 0) stdin_open = false;
    int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
  return stdin_open;
}

void IgnoreBrokenPipes() {
  std::signal(SIGPIPE, SIG_IGN);
}

std::optional<uint64_t> DescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return uint64_t{lim.rlim_cur};
}

// A bridge holds a descriptor or two per connection, and distributions still
// start services with a soft limit of 1024 however high the hard limit is:
// take all that is allowed.
void RaiseDescriptorLimit(const std::string& exec_name) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log::Warnf("%s - failed to read the descriptor limit: %s", exec_name, ErrnoText(errno));
    return;
  }
  const rlim_t soft = lim.rlim_cur;
  if (soft != lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      log::Warnf("%s - failed to raise the descriptor limit from %d to %d: %s", exec_name,
                 uint64_t{soft}, uint64_t{lim.rlim_max}, ErrnoText(errno));
      return;
    }
  }
  log::Infof("%s - descriptor limit: soft %d (was %d), hard %d", exec_name, uint64_t{lim.rlim_cur},
             uint64_t{soft}, uint64_t{lim.rlim_max});
}

}  // namespace vp::runtime
