// Base64 with the standard alphabet (RFC 4648 section 4). The encoders and
// the decoder run in constant time over the data (libsodium's), since what
// they carry is key material and credentials.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vp {

// Padded with '=' to a multiple of four characters.
std::string Base64Encode(std::span<const uint8_t> data);
// The same text without the trailing '='s.
std::string Base64EncodeUnpadded(std::span<const uint8_t> data);

// Decodes padded standard Base64: whole four-character groups, padding only
// at the end of the last one. Bits an encoder leaves zero below the last
// byte are ignored. Failures read "illegal base64 data at input byte N", N
// being where the fault was found.
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace vp
