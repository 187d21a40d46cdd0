#include <malloc.h>

#include "core/heap.h"

namespace vp {

void ReturnFreeHeap() {
  // Under a sanitizer the allocator is the sanitizer's own: glibc's heap is
  // not in use, and trimming it from a thread that never touched it reads
  // arenas that were never set up.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  ::malloc_trim(0);
#endif
}

}  // namespace vp
