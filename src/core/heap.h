// Hands the allocator's free memory back to the system, so that a process
// whose connections have ended shrinks again.
#pragma once

namespace vp {

void ReturnFreeHeap();

}  // namespace vp
