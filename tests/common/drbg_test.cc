#include "common/drbg/drbg.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/format.h"
#include "core/hex.h"
#include "crypto/siphash.h"

namespace vp::common::drbg {
namespace {

Seed SeedOf(std::initializer_list<uint8_t> head, uint8_t fill) {
  std::array<uint8_t, kSeedLength> b;
  b.fill(fill);
  std::copy(head.begin(), head.end(), b.begin());
  return Seed(b);
}

Seed IotaSeed(uint8_t first) {
  std::array<uint8_t, kSeedLength> b;
  for (size_t i = 0; i < kSeedLength; ++i) b[i] = static_cast<uint8_t>(first + i);
  return Seed(b);
}

// With key 00..0f and B0 = 00..07 the first block is SipHash-2-4 of the
// 8-byte message 00..07, which is the reference vector for length 8.
TEST(Drbg, FirstBlockIsReferenceVector) {
  std::array<uint8_t, kSeedLength> b;
  for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < 8; ++i) b[16 + i] = static_cast<uint8_t>(i);
  HashDrbg d{Seed(b)};
  auto block = d.NextBlock();
  EXPECT_EQ(HexEncode(block), "6224939a79f5f593");
}

// Block n is SipHash-2-4 over B0 ‖ … ‖ Bn-1, the whole history.
TEST(Drbg, BlocksHashTheWholeHistory) {
  Seed seed = IotaSeed(0x40);
  HashDrbg d(seed);
  HashDrbg twin(seed);
  std::span<const uint8_t, 16> key(seed.Bytes().data(), 16);
  std::vector<uint8_t> history(seed.Bytes().begin() + 16, seed.Bytes().end());
  for (int n = 1; n <= 100; ++n) {
    auto block = d.NextBlock();
    std::array<uint8_t, 8> want;
    crypto::SipHash24::Store64(want.data(), crypto::SipHash24Sum(key, history));
    ASSERT_EQ(block, want) << "block " << n;
    ASSERT_EQ(twin.NextBlock(), block) << "block " << n;
    if (n == 2) {
      // Not the hash of the previous block alone.
      std::vector<uint8_t> last(history.end() - 8, history.end());
      EXPECT_NE(crypto::SipHash24Sum(key, last), crypto::SipHash24::Load64(block.data()));
    }
    history.insert(history.end(), block.begin(), block.end());
  }
}

TEST(Drbg, Int63IsBigEndianBlockWithoutTopBit) {
  Seed seed = IotaSeed(0x90);
  HashDrbg blocks(seed), words(seed);
  bool saw_top_bit = false;
  for (int i = 0; i < 64; ++i) {
    auto b = blocks.NextBlock();
    uint64_t be = 0;
    for (uint8_t c : b) be = be << 8 | c;
    saw_top_bit |= (be >> 63) != 0;
    int64_t w = words.Int63();
    EXPECT_GE(w, 0);
    EXPECT_EQ(static_cast<uint64_t>(w), be & 0x7fffffffffffffffULL);
  }
  EXPECT_TRUE(saw_top_bit);  // 64 blocks without bit 63 set: odds 2^-64
}

TEST(Drbg, SeedParsing) {
  const std::string hex48 = "000102030405060708090a0b0c0d0e0f1011121314151617";
  auto s = SeedFromHex(hex48);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, IotaSeed(0));
  EXPECT_EQ(s->Hex(), hex48);

  // 50 digits: the 25th byte is ignored.
  auto longer = SeedFromHex(hex48 + "ff");
  ASSERT_TRUE(longer.has_value());
  EXPECT_EQ(*longer, *s);

  // Upper case is accepted and Hex gives it back in lower case.
  std::string upper = "AABBCCDDEEFF00112233445566778899AABBCCDDEEFF0011";
  auto u = SeedFromHex(upper);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Hex(), "aabbccddeeff00112233445566778899aabbccddeeff0011");

  auto short_seed = SeedFromHex(hex48.substr(0, 46));
  ASSERT_FALSE(short_seed.has_value());
  EXPECT_EQ(short_seed.error().Message(), "invalid seed length: 23");
  EXPECT_EQ(Sprintf("%T", short_seed.error()), kInvalidSeedLengthErrorType);

  auto odd = SeedFromHex(hex48.substr(0, 47));
  ASSERT_FALSE(odd.has_value());
  EXPECT_TRUE(odd.error().Is(kErrHexLength));

  auto bad = SeedFromHex("zz" + hex48.substr(2));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "hex: invalid byte: U+007A 'z'");

  std::vector<uint8_t> raw(23, 1);
  auto from_short = SeedFromBytes(raw);
  ASSERT_FALSE(from_short.has_value());
  EXPECT_EQ(from_short.error().Message(), "invalid seed length: 23");
  raw.resize(30, 2);
  auto from_long = SeedFromBytes(raw);
  ASSERT_TRUE(from_long.has_value());
  EXPECT_EQ(from_long->Bytes()[23], 2);
}

TEST(Drbg, FreshSeeds) {
  auto a = NewSeed(), b = NewSeed();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  auto d1 = NewHashDrbg(), d2 = NewHashDrbg(*a), d3 = NewHashDrbg(*a);
  ASSERT_TRUE(d1 && d2 && d3);
  EXPECT_EQ(d2->NextBlock(), d3->NextBlock());
  EXPECT_NE(d1->NextBlock(), d3->NextBlock());
}

// The derived draws over a HashDrbg read exactly the words the rules say:
// after Intn(1) and Float64, the generator is two blocks in.
TEST(Drbg, DerivedDrawsConsumeOneWordEach) {
  Seed seed = SeedOf({1, 2, 3}, 9);
  HashDrbg d(seed), ref(seed);
  EXPECT_EQ(Intn(d, 1), 0);
  double f = Float64(d);
  EXPECT_GE(f, 0.0);
  EXPECT_LT(f, 1.0);
  ref.NextBlock();
  int64_t w = ref.Int63();
  EXPECT_EQ(f, static_cast<double>(w) * 0x1p-63);
  EXPECT_EQ(d.NextBlock(), ref.NextBlock());
}

}  // namespace
}  // namespace vp::common::drbg
