#include "common/probdist/probdist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

namespace vp::common::probdist {
namespace {

drbg::Seed IotaSeed(uint8_t first) {
  std::array<uint8_t, drbg::kSeedLength> b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(first + i);
  return drbg::Seed(b);
}

// Tables for seed 00 01 .. 17 over [0, 9], worked out step by step from the
// generator's words by a separate implementation of the rules:
//   permutation of 0..9, words 1-10, top 31 bits v and j = v mod (i + 1):
//     i=0 v=682980024 j=0; i=1 v=685644157 j=1; i=2 v=1295669332 j=1;
//     i=3 v=470160559 j=3; i=4 v=1576034197 j=2; i=5 v=718025857 j=1;
//     i=6 v=804587151 j=4; i=7 v=905238863 j=7; i=8 v=442402497 j=0;
//     i=9 v=901473113 j=3  ->  P = 8 5 4 9 6 2 1 7 0 3
//   k: word 11, v=950488545, v mod 10 = 5, so k = 6 and values = 8 5 4 9 6 2
//   weights: words 12-17 as unit floats (uniform), or as shares of the mass
//   left (biased); then Vose's tables.
TEST(ProbDist, PinnedTablesUniform) {
  WeightedDist d(IotaSeed(0), 0, 9, Bias::kNone);
  auto t = d.Snapshot();
  EXPECT_EQ(t.values, (std::vector<int64_t>{8, 5, 4, 9, 6, 2}));
  EXPECT_EQ(t.weights, (std::vector<double>{0x1.ee3fef5f0bd5ap-1, 0x1.2b96742c7e5d6p-1,
                                            0x1.e472c83166162p-1, 0x1.d28e82d357faep-4,
                                            0x1.585d35d1bbc71p-1, 0x1.7af7c9e55cd97p-1}));
  EXPECT_EQ(t.alias, (std::vector<int64_t>{0, 0, 4, 2, 5, 0}));
  EXPECT_EQ(t.prob, (std::vector<double>{1.0, 0x1.bec70237a11d7p-1, 0x1.296f12bc11ae0p-1,
                                         0x1.5be3c4f4f8f24p-3, 0x1.2afc935ded372p-1,
                                         0x1.6024f1224de3ep-1}));
  EXPECT_EQ(d.String(),
            "[ 8: 0.965332 5: 0.585132 4: 0.946188 9: 0.113905 6: 0.672586 2: 0.740172 ]");
}

TEST(ProbDist, PinnedTablesBiased) {
  WeightedDist d(IotaSeed(0), 0, 9, Bias::kBiased);
  auto t = d.Snapshot();
  EXPECT_EQ(t.values, (std::vector<int64_t>{8, 5, 4, 9, 6, 2}));
  EXPECT_EQ(t.weights, (std::vector<double>{0x1.ee3fef5f0bd5ap-1, 0x1.4c5c203d8cb5bp-6,
                                            0x1.bdef69430f6e3p-7, 0x1.71c3e4384bcb4p-14,
                                            0x1.e3aba303ca080p-12, 0x1.5c8c005028fafp-13}));
  EXPECT_EQ(t.alias, (std::vector<int64_t>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(t.prob, (std::vector<double>{1.0, 0x1.f291a2a811bb8p-4, 0x1.4e788dced2a68p-4,
                                         0x1.15570f95a8212p-11, 0x1.6ac6255725e22p-9,
                                         0x1.056ce7cde06f9p-10}));
  // Weights of 0.01 or less are left out; offsets, not sample values.
  EXPECT_EQ(d.String(), "[ 8: 0.965332 5: 0.020286 4: 0.013609 ]");
}

// A range wider than 100 integers: k is capped, values are distinct offsets.
TEST(ProbDist, PinnedWideRange) {
  WeightedDist d(IotaSeed(0), -5, 1000, Bias::kBiased);
  auto t = d.Snapshot();
  ASSERT_EQ(t.values.size(), 38u);
  EXPECT_EQ(std::vector<int64_t>(t.values.begin(), t.values.begin() + 5),
            (std::vector<int64_t>{241, 366, 406, 551, 797}));
  EXPECT_EQ(std::set<int64_t>(t.values.begin(), t.values.end()).size(), t.values.size());
  EXPECT_EQ(d.String(),
            "[ 241: 0.351207 366: 0.097094 406: 0.476789 551: 0.044909 364: 0.012998 ]");
  for (int i = 0; i < 500; ++i) {
    int64_t v = d.Sample();
    ASSERT_TRUE(std::find(t.values.begin(), t.values.end(), v + 5) != t.values.end()) << v;
  }
}

TEST(ProbDist, SingleValueAlwaysSampled) {
  // Seed 00..17 over [10, 11] draws k = 1: scaled[0] is exactly 1.0.
  WeightedDist d(IotaSeed(0), 10, 11, Bias::kNone);
  auto t = d.Snapshot();
  ASSERT_EQ(t.values, (std::vector<int64_t>{0}));
  EXPECT_EQ(t.prob, (std::vector<double>{1.0}));
  EXPECT_EQ(t.alias, (std::vector<int64_t>{0}));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(d.Sample(), 10);
}

TEST(ProbDist, TwoIntegerRangeGivesOneOrTwoValues) {
  std::set<size_t> sizes;
  for (uint8_t s = 0; s < 40; ++s) {
    WeightedDist d(IotaSeed(static_cast<uint8_t>(s * 7)), 3, 4,
                   s % 2 == 0 ? Bias::kBiased : Bias::kNone);
    auto t = d.Snapshot();
    ASSERT_TRUE(t.values.size() == 1 || t.values.size() == 2);
    sizes.insert(t.values.size());
    for (int i = 0; i < 20; ++i) {
      int64_t v = d.Sample();
      ASSERT_TRUE(v == 3 || v == 4);
    }
  }
  EXPECT_EQ(sizes.size(), 2u);  // both sizes among 40 seeds: odds of missing one ~2^-39
}

TEST(ProbDist, ResetReproducesTables) {
  WeightedDist d(IotaSeed(1), 0, 1500, Bias::kBiased);
  auto first = d.Snapshot();
  d.Reset(IotaSeed(2));
  auto other = d.Snapshot();
  EXPECT_NE(other.values, first.values);
  d.Reset(IotaSeed(1));
  auto again = d.Snapshot();
  EXPECT_EQ(again.values, first.values);
  EXPECT_EQ(again.weights, first.weights);
  EXPECT_EQ(again.alias, first.alias);
  EXPECT_EQ(again.prob, first.prob);
  WeightedDist twin(IotaSeed(1), 0, 1500, Bias::kBiased);
  EXPECT_EQ(twin.Snapshot().prob, first.prob);
}

// The alias tables reproduce the normalised weights.
TEST(ProbDist, SampleFrequenciesFollowWeights) {
  WeightedDist d(IotaSeed(0), 100, 109, Bias::kNone);
  auto t = d.Snapshot();
  double sum = 0;
  for (double w : t.weights) sum += w;
  std::map<int64_t, int> count;
  const int n = 20000;
  for (int i = 0; i < n; ++i) count[d.Sample()]++;
  for (size_t i = 0; i < t.values.size(); ++i) {
    double want = t.weights[i] / sum;
    double got = static_cast<double>(count[100 + t.values[i]]) / n;
    EXPECT_NEAR(got, want, 0.02) << "value " << t.values[i];  // > 5 standard deviations
  }
  int total = 0;
  for (auto& [v, c] : count) total += c;
  EXPECT_EQ(total, n);
  EXPECT_EQ(count.size(), t.values.size());
}

TEST(ProbDist, ResetWhileSampling) {
  WeightedDist d(IotaSeed(3), 0, 300, Bias::kNone);
  std::set<int64_t> allowed;
  for (uint8_t s : {3, 4}) {
    d.Reset(IotaSeed(s));
    for (int64_t v : d.Snapshot().values) allowed.insert(v);
  }
  std::atomic<bool> bad{false};
  std::thread resetter([&] {
    for (int i = 0; i < 300; ++i) d.Reset(IotaSeed(i % 2 == 0 ? 3 : 4));
  });
  for (int i = 0; i < 3000; ++i) {
    if (!allowed.contains(d.Sample())) bad = true;
  }
  resetter.join();
  EXPECT_FALSE(bad);
}

TEST(ProbDistDeathTest, BoundsMustIncrease) {
  EXPECT_DEATH(WeightedDist(IotaSeed(0), 5, 5, Bias::kNone),
               "wDist.Reset\\(\\): min >= max \\(5, 5\\)");
}

}  // namespace
}  // namespace vp::common::probdist
