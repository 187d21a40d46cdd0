#include <windows.h>

#include "core/pages.h"

namespace vp {

void* MapPages(size_t n) {
  return ::VirtualAlloc(nullptr, n, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void UnmapPages(void* p, size_t) {
  ::VirtualFree(p, 0, MEM_RELEASE);
}

}  // namespace vp
