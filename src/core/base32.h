// Base32 with the standard alphabet (RFC 4648 section 6): A-Z and 2-7,
// padded with '=' to a multiple of eight characters.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vp {

std::string Base32Encode(std::span<const uint8_t> data);

// Decodes padded standard Base32. Only upper-case letters are accepted, the
// text must be a whole number of eight-character groups, and padding may
// appear only at the end of the last group in one of the lengths an encoder
// produces. Failures read "illegal base32 data at input byte N", N being
// where the fault was found.
Result<std::vector<uint8_t>> Base32Decode(std::string_view text);

}  // namespace vp
