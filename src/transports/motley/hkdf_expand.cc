/*
 * Wraps crypto::HkdfSha256Expand so that callers get a new vector of exactly l bytes, or its error
 * and no bytes.
 */
#include "transports/motley/hkdf_expand.h"

#include "crypto/hkdf.h"

namespace vp::transports::motley {

Result<std::vector<uint8_t>> HkdfExpand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                                        size_t l) {
  std::vector<uint8_t> out(l);
  if (auto st = crypto::HkdfSha256Expand(out, prk, info); !st) return Fail(st.error());
  return out;
}

}  // namespace vp::transports::motley
