// Memory straight from the system as fresh pages, not from the heap: pages
// that are never touched stay out of the process's resident memory.
#pragma once

#include <cstddef>

namespace vp {

// `n` bytes of zeroed, writable pages, or nullptr when the system has none.
void* MapPages(size_t n);
// Gives back what MapPages(n) returned.
void UnmapPages(void* p, size_t n);

}  // namespace vp
