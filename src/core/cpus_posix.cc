#include <sched.h>

#include "core/cpus.h"

namespace vp {

size_t AllowedCpuCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  const int n = CPU_COUNT(&allowed);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace vp
