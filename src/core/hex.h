// Hexadecimal text of bytes, two digits per byte. Both directions run in
// constant time over the data (libsodium's), since keys travel this way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vp {

// "hex: odd length hex string": the text has an odd number of characters.
extern const Error kErrHexLength;

// Lower-case digits.
std::string HexEncode(std::span<const uint8_t> b);

// Decodes two digits per byte, either letter case. Fails with kErrHexLength,
// or with "hex: invalid byte: U+0067 'g'" naming the first character that is
// not a hex digit.
Result<std::vector<uint8_t>> HexDecode(std::string_view text);

// The same two directions into the caller's storage, for text and bytes that
// are secret and must not pass through a buffer the caller cannot wipe.
// HexEncodeTo writes exactly 2 * b.size() characters (out must have room);
// HexDecodeTo fails as HexDecode does, or with kErrHexLength when the bytes
// would not fit in `out`, and returns the count written.
void HexEncodeTo(std::span<char> out, std::span<const uint8_t> b);
Result<size_t> HexDecodeTo(std::span<uint8_t> out, std::string_view text);

}  // namespace vp
