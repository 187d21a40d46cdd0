#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.h"
#include "core/hex.h"
#include "support/bytes.h"

namespace vp {
namespace {

using vp::testing::BytesOf;

// RFC 4648, section 10 (test vectors, BASE64).
TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(BytesOf(plain)), encoded) << plain;
    std::string unpadded(encoded);
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(Base64EncodeUnpadded(BytesOf(plain)), unpadded) << plain;
    auto d = Base64Decode(encoded);
    ASSERT_TRUE(d.has_value()) << encoded;
    EXPECT_EQ(*d, BytesOf(plain)) << encoded;
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(255 - i);
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::vector<uint8_t> part(all.begin(), all.begin() + static_cast<ptrdiff_t>(n));
    auto text = Base64Encode(part);
    EXPECT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
        std::string::npos);
    auto back = Base64Decode(text);
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, part);
  }
}

// Where a refusal points, and the one leniency: bits below the last byte.
TEST(Base64, DecodeFaultsNameTheirPosition) {
  const std::pair<const char*, int> bad[] = {
      {"Zm9v!mFy", 4},  // outside the alphabet
      {"Zm9vYmF", 7},   // short final group: where the missing character would be
      {"Zm9", 3},      {"Z!9", 1},      {"Zm9v=", 4},  // '=' alone is not a group
      {"Z===", 1},     {"====", 0},     {"Zg=a", 3},   // padding only at the end
      {"Zg==Zg==", 4}, {"Zm8=Zm8=", 4},                // nothing after padding
      {"Zm9-", 3},     {"Zm9_", 3},                    // the URL alphabet is not this one
      {"Zm9v\n", 4},
  };
  for (auto [text, at] : bad) {
    auto r = Base64Decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(at))
        << text;
  }
  // "Zh==" and "Zm9=" carry set bits below their last byte; encoders write
  // "Zg==" and "Zm8=", and both forms decode alike.
  EXPECT_EQ(*Base64Decode("Zh=="), BytesOf("f"));
  EXPECT_EQ(*Base64Decode("Zm9="), BytesOf("fo"));
  EXPECT_EQ(*Base64Decode("Zm9vZh=="), BytesOf("foof"));
}

TEST(Hex, RoundTripAndFaults) {
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  const std::string text = HexEncode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(*HexDecode(text), all);
  EXPECT_EQ(*HexDecode("DEADbeef"), (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(*HexDecode(""), std::vector<uint8_t>{});

  auto odd = HexDecode("abc");
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error(), kErrHexLength);
  const std::pair<std::string, std::string> bad[] = {
      {"0g", "hex: invalid byte: U+0067 'g'"},
      {"g0", "hex: invalid byte: U+0067 'g'"},
      {"00 1", "hex: invalid byte: U+0020 ' '"},
      {std::string("0\x01", 2), "hex: invalid byte: U+0001"},
      {"abcdxy", "hex: invalid byte: U+0078 'x'"},
  };
  for (const auto& [in, err] : bad) {
    auto r = HexDecode(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().Message(), err) << in;
  }
}

}  // namespace
}  // namespace vp
