// Hexadecimal decoding (the encoder, HexEncode, lives in core/format.h).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vp {

// "hex: odd length hex string": the text has an odd number of characters.
extern const Error ErrHexLength;

// Decodes two digits per byte, either letter case. Fails with ErrHexLength,
// or with "hex: invalid byte: U+0067 'g'" naming the first character that is
// not a hex digit.
Result<std::vector<uint8_t>> HexDecode(std::string_view text);

}  // namespace vp
