// Memory for secrets that live as long as the process (a bridge's identity
// key): kept out of swap where the memory-lock limit allows, left out of core
// dumps, wiped when freed. Locking fails quietly under a low RLIMIT_MEMLOCK;
// the memory is still excluded from dumps and wiped.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "crypto/secret.h"

namespace vp::crypto {

// Page-aligned, zeroed memory of at least n bytes. Running out of memory
// stops the program.
void* AllocateLocked(size_t n);
// Wipes and gives back what AllocateLocked(n) returned.
void FreeLocked(void* p, size_t n);

template <typename T>
struct LockedDelete {
  void operator()(T* p) const {
    p->~T();
    FreeLocked(p, sizeof(T));
  }
};

// One T in memory of its own, as above.
template <typename T>
using LockedPtr = std::unique_ptr<T, LockedDelete<T>>;

template <typename T, typename... A>
LockedPtr<T> MakeLocked(A&&... args) {
  void* p = AllocateLocked(sizeof(T));
  return LockedPtr<T>(new (p) T(std::forward<A>(args)...));
}

// An allocator over the same memory, a page or more per allocation: for a
// container of a few long-lived keys (a client's session tickets).
template <typename T>
struct LockedAllocator {
  using value_type = T;
  LockedAllocator() = default;
  template <typename U>
  LockedAllocator(const LockedAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(AllocateLocked(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { FreeLocked(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const LockedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace vp::crypto
