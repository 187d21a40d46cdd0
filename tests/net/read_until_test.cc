#include "net/read_until.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "support/run.h"

namespace vp::net {
namespace {

using vp::testing::RunCo;

// A connection that hands out scripted chunks, each read taking at most what
// the caller asked for, and then ends the stream. It remembers how much
// every read asked for.
class ScriptedConn final : public Conn {
 public:
  explicit ScriptedConn(std::vector<std::string> chunks) : chunks_(chunks.begin(), chunks.end()) {}
  // The whole of `text`, one byte per read.
  static ScriptedConn ByteAtATime(std::string_view text) {
    std::vector<std::string> chunks;
    for (char c : text) chunks.emplace_back(1, c);
    return ScriptedConn(std::move(chunks));
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    asked.push_back(buf.size());
    if (chunks_.empty()) co_return Fail(kErrEof);
    std::string& front = chunks_.front();
    const size_t n = std::min(buf.size(), front.size());
    std::copy_n(front.begin(), n, buf.begin());
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    co_return buf.size();
  }
  void Close() override {}
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
  Result<void> SetDeadline(TimePoint) override { return {}; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
  asio::any_io_executor Executor() const override { return {}; }

  std::vector<size_t> asked;

 private:
  std::deque<std::string> chunks_;
};

// A length byte, then that many bytes of text; a length of 0 is refused.
ParseResult<std::string> ParseCounted(std::span<const uint8_t> buf) {
  using R = ParseResult<std::string>;
  if (buf.empty()) return R::NeedMore();
  if (buf[0] == 0) return Fail("empty message");
  if (buf.size() < 1 + size_t{buf[0]}) return R::NeedMore();
  return R::Done(std::string(buf.begin() + 1, buf.begin() + 1 + buf[0]), 1 + size_t{buf[0]});
}

std::string Queued(const ByteQueue& q) {
  return {q.Data().begin(), q.Data().end()};
}

constexpr ReadLimits kLimits{.read_size = 64, .max_buffered = 256};

TEST(ReadUntil, ByteAtATimeStopsAtTheMessageEnd) {
  auto conn = ScriptedConn::ByteAtATime("\x05helloXY");
  ByteQueue q;
  auto r = RunCo(ReadUntil(conn, q, ParseCounted, kLimits));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "hello");
  // Six reads for six bytes: nothing is read once the parser is done.
  EXPECT_EQ(conn.asked.size(), 6u);
  EXPECT_TRUE(q.Empty());
  // The next message continues from the stream, and its end is an error.
  auto next = RunCo(ReadUntil(conn, q, ParseCounted, kLimits));
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(next.error().Is(kErrEof));
  EXPECT_EQ(Queued(q), "XY");
}

TEST(ReadUntil, BytesBehindTheMessageStayQueued) {
  ScriptedConn conn({"\x02hi\x03", "abc\x01z\x04"});
  ByteQueue q;
  EXPECT_EQ(*RunCo(ReadUntil(conn, q, ParseCounted, kLimits)), "hi");
  EXPECT_EQ(Queued(q), "\x03");
  EXPECT_EQ(*RunCo(ReadUntil(conn, q, ParseCounted, kLimits)), "abc");
  // Already queued whole: parsed without another read.
  const size_t reads = conn.asked.size();
  EXPECT_EQ(*RunCo(ReadUntil(conn, q, ParseCounted, kLimits)), "z");
  EXPECT_EQ(conn.asked.size(), reads);
  EXPECT_EQ(Queued(q), "\x04");
}

TEST(ReadUntil, FailuresKeepWhatWasReceived) {
  // The parser's refusal is returned as it is.
  auto refused = ScriptedConn::ByteAtATime(std::string("\x00rest", 5));
  ByteQueue q;
  auto r = RunCo(ReadUntil(refused, q, ParseCounted, kLimits));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "empty message");
  EXPECT_EQ(Queued(q), std::string(1, '\0'));

  // The stream ends inside the message: the read's error, the part kept.
  auto cut = ScriptedConn::ByteAtATime("\x09part");
  ByteQueue p;
  auto e = RunCo(ReadUntil(cut, p, ParseCounted, kLimits));
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().Is(kErrEof));
  EXPECT_EQ(Queued(p), "\x09part");
}

TEST(ReadUntil, ReadsAreSizedAndCapped) {
  // A parser that never decides: reads of read_size until the cap, the last
  // one only up to it, then kErrReadLimit.
  ScriptedConn conn({std::string(100, 'x')});
  ByteQueue q;
  auto undecided = [](std::span<const uint8_t>) { return ParseResult<int>::NeedMore(); };
  auto r = RunCo(ReadUntil(conn, q, undecided, {.read_size = 4, .max_buffered = 10}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kErrReadLimit);
  EXPECT_EQ(conn.asked, (std::vector<size_t>{4, 4, 2}));
  EXPECT_EQ(q.Size(), 10u);
}

TEST(ParseResult, States) {
  auto more = ParseResult<int>::NeedMore();
  EXPECT_TRUE(more.NeedsMore());
  EXPECT_FALSE(more.IsDone() || more.Failed());
  auto done = ParseResult<int>::Done(7, 3);
  ASSERT_TRUE(done.IsDone());
  EXPECT_EQ(done.Value(), 7);
  EXPECT_EQ(done.Consumed(), 3u);
  ParseResult<int> failed = Fail(kErrUnexpectedEof);
  ASSERT_TRUE(failed.Failed());
  EXPECT_EQ(failed.Err(), kErrUnexpectedEof);
}

}  // namespace
}  // namespace vp::net
