#include "crypto/random.h"

#include <sodium.h>

#include "crypto/sodium.h"

namespace vp::crypto {

void RandomBytes(std::span<uint8_t> out) {
  detail::EnsureSodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

}  // namespace vp::crypto
