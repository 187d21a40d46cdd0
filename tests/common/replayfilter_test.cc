#include "common/replayfilter/replayfilter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vp::common::replayfilter {
namespace {

using namespace std::chrono_literals;
using Clock = ReplayFilter::Clock;

std::span<const uint8_t> BytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::unique_ptr<ReplayFilter> NewFilter(std::chrono::nanoseconds ttl) {
  auto f = ReplayFilter::New(ttl);
  if (!f) throw std::runtime_error(f.error().Message());
  return std::move(*f);
}

// A fixed starting point far from the clock's epoch, so times before it exist.
const Clock::time_point kT0 = Clock::time_point(1000h);

TEST(ReplayFilter, ExpiresExactlyAtTtlAfterFirstOffer) {
  auto f = NewFilter(3h);
  const std::string mac = "0123456789abcdef";
  EXPECT_FALSE(f->TestAndSet(kT0, BytesOf(mac)));
  EXPECT_TRUE(f->TestAndSet(kT0 + 1h, BytesOf(mac)));
  // Seeing it again does not refresh the entry.
  EXPECT_TRUE(f->TestAndSet(kT0 + 3h - 1ns, BytesOf(mac)));
  EXPECT_FALSE(f->TestAndSet(kT0 + 3h, BytesOf(mac)));       // exactly ttl old: forgotten
  EXPECT_TRUE(f->TestAndSet(kT0 + 3h + 1ns, BytesOf(mac)));  // recorded anew
  EXPECT_FALSE(f->TestAndSet(kT0 + 6h, BytesOf(mac)));
  EXPECT_FALSE(f->TestAndSet(kT0 + 6h, BytesOf(std::string("another"))));
  EXPECT_EQ(f->Size(), 2u);
}

TEST(ReplayFilter, NonPositiveTtlRemembersNothing) {
  for (auto ttl : {0ns, -1ns}) {
    auto f = NewFilter(ttl);
    const std::string s = "same";
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(f->TestAndSet(kT0, BytesOf(s)));
    EXPECT_EQ(f->Size(), 1u);
  }
}

TEST(ReplayFilter, FullFilterDropsOldestWhateverItsAge) {
  auto f = NewFilter(3h);
  auto key = [](uint64_t i) {
    std::array<uint8_t, 8> b;
    for (int j = 0; j < 8; ++j) b[j] = static_cast<uint8_t>(i >> (8 * j));
    return b;
  };
  for (uint64_t i = 0; i < kMaxEntries; ++i) ASSERT_FALSE(f->TestAndSet(kT0, key(i)));
  ASSERT_EQ(f->Size(), kMaxEntries);
  // Entry 0 is dropped to make room before the test, so it reads as new.
  EXPECT_FALSE(f->TestAndSet(kT0, key(0)));
  EXPECT_EQ(f->Size(), kMaxEntries);
  // The next call drops entry 1; entry 5 is still there.
  EXPECT_TRUE(f->TestAndSet(kT0, key(5)));
  EXPECT_FALSE(f->TestAndSet(kT0, key(1)));  // dropped by the call before
  EXPECT_EQ(f->Size(), kMaxEntries);
}

TEST(ReplayFilter, BackwardsClockForgetsEverything) {
  auto f = NewFilter(3h);
  const std::string a = "a", b = "b", c = "c";
  EXPECT_FALSE(f->TestAndSet(kT0, BytesOf(a)));
  EXPECT_FALSE(f->TestAndSet(kT0 + 1s, BytesOf(b)));
  EXPECT_FALSE(f->TestAndSet(kT0 - 1s, BytesOf(c)));
  EXPECT_EQ(f->Size(), 1u);  // only c
  EXPECT_FALSE(f->TestAndSet(kT0, BytesOf(a)));
  EXPECT_TRUE(f->TestAndSet(kT0, BytesOf(c)));
}

TEST(ReplayFilter, KeysAreIndependent) {
  auto f1 = NewFilter(1h), f2 = NewFilter(1h);
  const std::string s = "the same handshake mac";
  EXPECT_NE(f1->Digest(BytesOf(s)), f2->Digest(BytesOf(s)));
  EXPECT_EQ(f1->Digest(BytesOf(s)), f1->Digest(BytesOf(s)));
}

TEST(ReplayFilter, OwnClockIsReadForTheShortForm) {
  Clock::time_point fake = kT0;
  auto made = ReplayFilter::New(1h, [&] { return fake; });
  ASSERT_TRUE(made.has_value());
  auto& f = *made;
  const std::string s = "mac";
  EXPECT_FALSE(f->TestAndSet(BytesOf(s)));
  fake += 1h - 1ns;
  EXPECT_TRUE(f->TestAndSet(BytesOf(s)));
  fake += 1ns;
  EXPECT_FALSE(f->TestAndSet(BytesOf(s)));
  // The long form still works beside it: t0 is before the entry just added.
  EXPECT_FALSE(f->TestAndSet(kT0, BytesOf(std::string("other"))));
  EXPECT_EQ(f->Size(), 1u);
}

// The clock is read under the lock, so callers racing on one string never
// present times out of order (which would empty the filter) and exactly one
// of them is accepted.
TEST(ReplayFilter, ConcurrentOffersAcceptOnce) {
  auto f = NewFilter(1h);
  constexpr int threads = 8, strings = 200;
  std::vector<std::atomic<int>> accepted(strings);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < strings; ++i) {
        std::string s = "mac-" + std::to_string(i);
        if (!f->TestAndSet(BytesOf(s))) accepted[i]++;
      }
    });
  }
  for (auto& th : pool) th.join();
  for (int i = 0; i < strings; ++i) EXPECT_EQ(accepted[i].load(), 1) << i;
}

}  // namespace
}  // namespace vp::common::replayfilter
