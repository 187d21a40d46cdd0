#include <windows.h>

#include "core/error.h"
#include "crypto/locked_memory.h"

namespace vp::crypto {

namespace {

size_t Rounded(size_t n) {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  const size_t page = info.dwPageSize;
  return (n + page - 1) / page * page;
}

}  // namespace

void* AllocateLocked(size_t n) {
  const size_t len = Rounded(n == 0 ? 1 : n);
  void* p = ::VirtualAlloc(nullptr, len, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (p == nullptr) Panic("BUG: out of memory for key storage");
  // Over the working-set limit the pages may be paged out: they are still
  // wiped.
  ::VirtualLock(p, len);
  return p;
}

void FreeLocked(void* p, size_t n) {
  if (p == nullptr) return;
  const size_t len = Rounded(n == 0 ? 1 : n);
  Wipe(p, len);
  ::VirtualUnlock(p, len);
  ::VirtualFree(p, 0, MEM_RELEASE);
}

}  // namespace vp::crypto
