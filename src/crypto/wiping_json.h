// A Boost.JSON memory resource for documents that hold secrets (a state
// file with a private key, a ticket store): every block a value gives back
// is wiped first. Header-only; its users link Boost.JSON themselves.
#pragma once

#include <boost/json/memory_resource.hpp>
#include <cstddef>
#include <new>

#include "crypto/secret.h"

namespace vp::crypto {

class WipingJsonResource final : public boost::json::memory_resource {
 private:
  // Boost.JSON asks for no more than the default alignment, and does not
  // always repeat the same alignment when it gives a block back.
  static_assert(alignof(std::max_align_t) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  void* do_allocate(size_t n, size_t) override { return ::operator new(n); }
  void do_deallocate(void* p, size_t n, size_t) override {
    Wipe(p, n);
    ::operator delete(p);
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace vp::crypto
