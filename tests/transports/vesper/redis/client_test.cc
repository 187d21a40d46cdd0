// The shared replay filter's Redis connection against a server that lies:
// whatever it sends, the client holds no more than a short reply, closes,
// reconnects after the back-off, and the filter reports the fault once.
#include "transports/vesper/redis/client.h"

#include <gtest/gtest.h>

#include <string>

#include "support/process.h"
#include "support/redis.h"
#include "support/run.h"
#include "transports/vesper/sharedreplay/reports.h"
#include "transports/vesper/sharedreplay/shared_replay.h"

namespace vp::transports::vesper::sharedreplay {
namespace {

using namespace std::chrono_literals;
using testutil::MacOf;
using testutil::Reports;
using vp::testing::CountIn;
using vp::testing::LyingRedis;
using vp::testing::PollUntil;
using vp::testing::RunCo;

std::unique_ptr<SharedReplayFilter> FilterOn(const LyingRedis& redis, Reports& reports) {
  SharedReplayOptions o;
  o.target = *redis::ParseUrl(redis.Url());
  std::array<uint8_t, 32> secret{};
  o.key = DeriveDigestKey(secret);
  o.min_backoff = 20ms;
  o.max_backoff = 50ms;
  auto f = SharedReplayFilter::New(std::move(o), reports.Reporter());
  EXPECT_TRUE(f.has_value());
  return f ? std::move(*f) : nullptr;
}

TEST(RedisClient, LiesCloseTheConnectionAndAreReportedOnce) {
  struct Case {
    LyingRedis::Mode mode;
    std::string why;
  };
  const Case cases[] = {
      {LyingRedis::Mode::kUnsolicitedHugeBulk, "bytes that answer no request"},
      {LyingRedis::Mode::kHugeBulkReply, "a reply longer than 1024 bytes"},
      {LyingRedis::Mode::kIntegerReply, "a reply of the wrong type"},
      {LyingRedis::Mode::kArrayReply, "an array reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    LyingRedis redis(c.mode);
    Reports reports;
    auto f = FilterOn(redis, reports);
    ASSERT_TRUE(f);
    // Each connection that gets as far as a command is lied to; the client
    // gives it up and comes back, again and again.
    EXPECT_TRUE(PollUntil(
        [&] {
          if (f->Connected()) {
            EXPECT_EQ(RunCo(f->TestAndSet(MacOf(1))), Verdict::kUnavailable);
          }
          return redis.Connections() >= 4;
        },
        10s))
        << reports.Text();
    const std::string text = reports.Text();
    EXPECT_EQ(CountIn(text, "unavailable (" + c.why + ")"), 1) << text;
    EXPECT_LT(redis.MostTaken(), size_t(32) << 20) << "a huge reply was taken in";
  }
}

// A server that answers nil to every SET refuses every handshake: the
// filter says so once, and why.
TEST(RedisClient, RefusingMostHandshakesIsReportedOnce) {
  LyingRedis redis(LyingRedis::Mode::kNilToEverySet);
  Reports reports;
  auto f = FilterOn(redis, reports);
  ASSERT_TRUE(f);
  ASSERT_TRUE(PollUntil([&] { return f->Connected(); }, 10s));
  for (int i = 0; i < 2 * kRefusalSample; ++i) {
    EXPECT_EQ(RunCo(f->TestAndSet(MacOf(i))), Verdict::kReplayed);
  }
  const std::string text = reports.Text();
  EXPECT_EQ(CountIn(text,
                    "refused 20 of the last 20 handshakes, none of which this bridge had "
                    "seen"),
            1)
      << text;
  EXPECT_EQ(CountIn(text, "refused "), 1) << text;
}

}  // namespace
}  // namespace vp::transports::vesper::sharedreplay
