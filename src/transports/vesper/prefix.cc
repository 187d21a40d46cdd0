#include "transports/vesper/prefix.h"

#include "core/format.h"
#include "core/hex.h"

namespace vp::transports::vesper {

Result<std::vector<uint8_t>> ParsePrefix(std::string_view hex) {
  auto bytes = HexDecode(hex);
  if (!bytes) return Fail(Sprintf("invalid prefix '%s': %s", hex, bytes.error()));
  if (bytes->empty() || bytes->size() > kMaxPrefixLength) {
    return Fail(Sprintf("invalid prefix '%s': 1 to %d bytes wanted, %d given", hex,
                        kMaxPrefixLength, bytes->size()));
  }
  return bytes;
}

std::string PrefixText(std::span<const uint8_t> prefix) {
  return HexEncode(prefix);
}

}  // namespace vp::transports::vesper
