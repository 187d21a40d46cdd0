/*
 * Checks the Base32 codec both ways: known text to known code and back, then generated bytes of
 * growing length, then texts the decoder must refuse. The refusals compare the whole message, so
 * the reported input offset is part of what is held fixed.
 */
#include "core/base32.h"

#include <gtest/gtest.h>

#include <string>

#include "support/bytes.h"

namespace vp {
namespace {

using vp::testing::BytesOf;

// RFC 4648, section 10 (test vectors, BASE32).
TEST(Base32, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "MY======"},
      {"fo", "MZXQ===="},
      {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(Base32Encode(BytesOf(plain)), encoded) << plain;
    auto d = Base32Decode(encoded);
    ASSERT_TRUE(d.has_value()) << encoded;
    EXPECT_EQ(*d, BytesOf(plain)) << encoded;
  }
}

TEST(Base32, RoundTripsEveryLengthAndByte) {
  std::vector<uint8_t> data;
  for (int n = 0; n < 300; ++n) {
    // 97 is odd, so n * 97 + 13 taken modulo 256 meets every byte value once in 256 steps, and 300
    // steps cover them all. The lengths 1 to 300 end on every remainder of the 5-byte group.
    data.push_back(static_cast<uint8_t>(n * 97 + 13));
    auto enc = Base32Encode(data);
    EXPECT_EQ(enc.size() % 8, 0u);
    auto dec = Base32Decode(enc);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, data);
  }
}

// An offset is not always where the fault begins. An incomplete group is reported at its first
// character, so 31 characters give 24, the start of the fourth group; "MZ=W6===" gives 3, the data
// character after the '='.
TEST(Base32, RefusesMalformedText) {
  const std::pair<const char*, const char*> cases[] = {
      // 31 characters: the last group is incomplete.
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "illegal base32 data at input byte 24"},
      {"MZXW6YQ", "illegal base32 data at input byte 0"},
      {"mzxw6ytb", "illegal base32 data at input byte 0"},
      {"MZXW1YTB", "illegal base32 data at input byte 4"},
      {"MZXW6YT ", "illegal base32 data at input byte 7"},
      {"MZ=W6===", "illegal base32 data at input byte 3"},
      // Padding in a group that is not the last.
      {"MY======MZXW6YTB", "illegal base32 data at input byte 8"},
      // One, three or six data characters cannot carry whole bytes.
      {"M=======", "illegal base32 data at input byte 1"},
      {"MZX=====", "illegal base32 data at input byte 3"},
      {"MZXW6Y==", "illegal base32 data at input byte 6"},
      {"========", "illegal base32 data at input byte 0"},
  };
  for (auto [text, message] : cases) {
    auto d = Base32Decode(text);
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_EQ(d.error().Message(), message) << text;
  }
}

}  // namespace
}  // namespace vp
