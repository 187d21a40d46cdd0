// The search for the peer's magic value behind the handshake padding, as a
// pure function over the bytes read so far.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/parse_result.h"

namespace vp::transports::nimbus {

inline constexpr size_t kMaxPadding = 8194;            // farthest the magic may start after the key
inline constexpr size_t kMaxPadLen = kMaxPadding / 2;  // each of the two paddings
inline constexpr size_t kMagicLen = 32;
inline constexpr size_t kMaxSearchChunk = kMaxPadding + kMagicLen;  // 8226

using Magic = std::array<uint8_t, kMagicLen>;

// Looks for `magic` in the unread bytes: once found, done with the length
// of the padding before it, padding and magic consumed; more is needed
// while more bytes may still bring it; otherwise the error that ends the
// search.
ParseResult<size_t> FindMagic(std::span<const uint8_t> unread, const Magic& magic);

}  // namespace vp::transports::nimbus
