#include <windows.h>
// After windows.h, which it relies on.
#include <psapi.h>

#include "lib/metrics.h"

namespace vp::lib {

ProcessFigures ReadProcessFigures(std::chrono::system_clock::time_point started) {
  ProcessFigures f;
  HANDLE self = ::GetCurrentProcess();
  if (PROCESS_MEMORY_COUNTERS mem{}; ::GetProcessMemoryInfo(self, &mem, sizeof mem)) {
    f.resident_bytes = mem.WorkingSetSize;
  }
  // Sockets and files are handles here: the closest figure to open
  // descriptors.
  if (DWORD handles = 0; ::GetProcessHandleCount(self, &handles)) f.open_fds = handles;
  FILETIME created, exited, kernel, user;
  if (::GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    auto ticks = [](const FILETIME& t) {
      return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    f.cpu_seconds = static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;  // 100 ns units
  }
  f.start_time_seconds = std::chrono::duration<double>(started.time_since_epoch()).count();
  return f;
}

}  // namespace vp::lib
