#include <sys/mman.h>
#include <unistd.h>

#include "core/error.h"
#include "crypto/locked_memory.h"

namespace vp::crypto {

namespace {

size_t Rounded(size_t n) {
  static const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + kPage - 1) / kPage * kPage;
}

}  // namespace

void* AllocateLocked(size_t n) {
  const size_t len = Rounded(n == 0 ? 1 : n);
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) Panic("BUG: out of memory for key storage");
#ifdef MADV_DONTDUMP
  ::madvise(p, len, MADV_DONTDUMP);
#endif
  // Over the limit, the pages may be swapped: they are still wiped and
  // still left out of dumps.
  ::mlock(p, len);
  return p;
}

void FreeLocked(void* p, size_t n) {
  if (p == nullptr) return;
  const size_t len = Rounded(n == 0 ? 1 : n);
  Wipe(p, len);
  ::munlock(p, len);
  ::munmap(p, len);
}

}  // namespace vp::crypto
