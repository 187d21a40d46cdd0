#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "lib/metrics.h"

namespace vp::lib {

namespace {

std::optional<uint64_t> CountOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  uint64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  if (n == 0) return std::nullopt;  // a listing that hides even its own descriptor
  return n - 1;                     // not the one opendir holds
}

}  // namespace

ProcessFigures ReadProcessFigures(std::chrono::system_clock::time_point started) {
  ProcessFigures f;
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  if (statm >> size >> resident && resident > 0) {
    f.resident_bytes = resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  f.open_fds = CountOpenFds();
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    f.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  f.start_time_seconds = std::chrono::duration<double>(started.time_since_epoch()).count();
  return f;
}

}  // namespace vp::lib
