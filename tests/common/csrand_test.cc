#include "common/csrand/csrand.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "scripted_source.h"

namespace vp::common::csrand {
namespace {

using vp::testing::ScriptedSource;

// A word whose top 31 bits (word >> 32) are v; the low bits are set to show
// they are ignored.
int64_t Top31(int64_t v) {
  return (v << 32) | 0xffffffff;
}

TEST(CsrandRules, UniformIntegerBelow) {
  struct Case {
    const char* name;
    int64_t n;
    std::vector<int64_t> words;
    int64_t want;
    size_t consumed;
  };
  const int64_t big = int64_t{3} << 31;  // above 2^31 - 1, not a power of two
  const Case cases[] = {
      // n = 1 is a power of two: 0, but one word is consumed.
      {"one", 1, {Top31(12345)}, 0, 1},
      {"power of two masks the top 31 bits", 64, {Top31(0x7fffffc5)}, 0x05, 1},
      // limit = (2^31 - 1) - (2^31 mod 60) = 2147483639: above it is redrawn.
      {"sixty rejects above the limit", 60, {Top31(2147483640), Top31(2147483639)}, 59, 2},
      {"sixty takes the limit itself", 60, {Top31(2147483639)}, 59, 1},
      {"sixty reduces", 60, {Top31(125)}, 5, 1},
      {"largest 31-bit n", 0x7fffffff, {Top31(0x7fffffff), Top31(0x7ffffffe)}, 0x7ffffffe, 2},
      // Whole words from 2^31 up: limit = 2^63 - 1 - (2^63 mod 3*2^31) = 2^63 - 1 - 2^31.
      {"wide rejects above the limit", big, {INT64_MAX, 12345678901}, 12345678901 % big, 2},
      {"wide takes the limit",
       big,
       {INT64_MAX - (int64_t{1} << 31)},
       (INT64_MAX - (int64_t{1} << 31)) % big,
       1},
      {"wide power of two", int64_t{1} << 40, {INT64_MAX}, (int64_t{1} << 40) - 1, 1},
  };
  for (const auto& c : cases) {
    ScriptedSource src{c.words};
    EXPECT_EQ(Intn(src, c.n), c.want) << c.name;
    EXPECT_EQ(src.used, c.consumed) << c.name;
  }
}

TEST(CsrandRules, UnitFloatNeverOne) {
  // 2^63 - 1 rounds to 2^63, giving exactly 1.0: redrawn.
  ScriptedSource src{{INT64_MAX, int64_t{1} << 62}};
  EXPECT_EQ(Float64(src), 0.5);
  EXPECT_EQ(src.used, 2u);
  // The largest word that stays below 1.0 after rounding.
  ScriptedSource below{{INT64_MAX - 512, 0}};
  double f = Float64(below);
  EXPECT_LT(f, 1.0);
  EXPECT_EQ(below.used, 1u);
  ScriptedSource zero{{0}};
  EXPECT_EQ(Float64(zero), 0.0);
}

TEST(CsrandRules, Permutation) {
  // i = 0 draws below 1 (a word, no effect); i = 1 draws 1 (below 2, masked);
  // i = 2 draws 0 (below 3): [0] -> [0, 1] -> [2, 1, 0].
  ScriptedSource src{{Top31(77), Top31(1), Top31(0)}};
  EXPECT_EQ(Perm(src, 3), (std::vector<int64_t>{2, 1, 0}));
  EXPECT_EQ(src.used, 3u);
  ScriptedSource none{{}};
  EXPECT_TRUE(Perm(none, 0).empty());
}

TEST(Csrand, SecureDraws) {
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    int64_t v = IntRange(-3, 3);
    EXPECT_GE(v, -3);
    EXPECT_LE(v, 3);
    seen.insert(v);
    double f = Float64();
    EXPECT_GE(f, 0.0);
    EXPECT_LT(f, 1.0);
    EXPECT_GE(Int63(), 0);
    int64_t k = Intn(10);
    EXPECT_GE(k, 0);
    EXPECT_LT(k, 10);
  }
  EXPECT_EQ(seen.size(), 7u);  // each of 7 values missed 2000 times: odds ~2^-444
  EXPECT_EQ(IntRange(5, 5), 5);

  std::array<uint8_t, 32> a{}, b{};
  Bytes(a);
  auto reader = Reader();
  ASSERT_TRUE(reader(b).has_value());
  EXPECT_NE(a, b);
}

TEST(CsrandDeathTest, IntRangeBackwards) {
  EXPECT_DEATH(IntRange(3, 2), "IntRange: min > max \\(3, 2\\)");
}

}  // namespace
}  // namespace vp::common::csrand
