#include <windows.h>

#include "core/heap.h"

namespace vp {

void ReturnFreeHeap() {
  // The CRT's heap is the process heap; compacting it decommits free ranges.
  ::HeapCompact(::GetProcessHeap(), 0);
}

}  // namespace vp
