#include "transports/motley/hkdf_expand.h"

#include "crypto/hkdf.h"

namespace vp::transports::motley {

Result<crypto::SecretBuffer> HkdfExpand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                                        size_t l) {
  crypto::SecretBuffer out(l);
  if (auto st = crypto::HkdfSha256Expand(out.Bytes(), prk, info); !st) return Fail(st.error());
  return out;
}

}  // namespace vp::transports::motley
