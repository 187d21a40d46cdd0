#include <malloc.h>

#include "core/heap.h"

namespace vp {

void ReturnFreeHeap() {
  ::malloc_trim(0);
}

}  // namespace vp
