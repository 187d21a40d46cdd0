#include <windows.h>

#include <bit>

#include "core/cpus.h"

namespace vp {

size_t AllowedCpuCount() {
  DWORD_PTR process = 0, system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) return 0;
  return static_cast<size_t>(std::popcount(static_cast<unsigned long long>(process)));
}

}  // namespace vp
