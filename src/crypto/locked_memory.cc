/*
 * Takes whole pages straight from the system, so that locking and unlocking affect no other
 * allocation. Both functions round the size alike, so FreeLocked needs the same n that
 * AllocateLocked was given.
 */
#include "crypto/locked_memory.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "core/error.h"

namespace vp::crypto {

namespace {

size_t PageSize() {
#ifdef _WIN32
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
#else
  static const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return kPage;
#endif
}

// With 4096-byte pages, 1 becomes 4096 and 4097 becomes 8192.
size_t Rounded(size_t n) {
  const size_t page = PageSize();
  return (n + page - 1) / page * page;
}

}  // namespace

void* AllocateLocked(size_t n) {
  // Zero still takes one page, as the system calls reject a zero length.
  const size_t len = Rounded(n == 0 ? 1 : n);
#ifdef _WIN32
  void* p = VirtualAlloc(nullptr, len, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (p == nullptr) Panic("BUG: out of memory for key storage");
  VirtualLock(p, len);
#else
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) Panic("BUG: out of memory for key storage");
#ifdef MADV_DONTDUMP
  ::madvise(p, len, MADV_DONTDUMP);
#endif
  // Over the limit, the pages may be swapped: they are still wiped and
  // still left out of dumps.
  ::mlock(p, len);
#endif
  return p;
}

void FreeLocked(void* p, size_t n) {
  if (p == nullptr) return;
  const size_t len = Rounded(n == 0 ? 1 : n);
  // Must come before the unlock, while the pages are still mapped and held in memory.
  Wipe(p, len);
#ifdef _WIN32
  VirtualUnlock(p, len);
  // MEM_RELEASE requires size 0 and frees the whole reservation.
  VirtualFree(p, 0, MEM_RELEASE);
#else
  ::munlock(p, len);
  ::munmap(p, len);
#endif
}

}  // namespace vp::crypto
