#include "transports/nimbus/magic.h"

#include <algorithm>

namespace vp::transports::nimbus {

// Finds the first match; a magic at offset 100 gives 100 as padding length and 132 bytes consumed.
ParseResult<size_t> FindMagic(std::span<const uint8_t> unread, const Magic& magic) {
  auto it = std::search(unread.begin(), unread.end(), magic.begin(), magic.end());
  if (it != unread.end()) {
    size_t pos = static_cast<size_t>(it - unread.begin());
    if (pos > kMaxPadding) return Fail("peer sent too much pre-magic-padding");
    return ParseResult<size_t>::Done(pos, pos + kMagicLen);
  }
  // A magic at the last allowed offset, 8194, would end at byte 8226.
  if (unread.size() >= kMaxSearchChunk) return Fail("failed to find peer magic value");
  return ParseResult<size_t>::NeedMore();
}

}  // namespace vp::transports::nimbus
