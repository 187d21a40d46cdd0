// The handshake messages as pure functions: sizes, the mark searches, the
// hour window, replays and every error a peer can provoke.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/format.h"
#include "crypto/hmac.h"
#include "support/bytes.h"
#include "transports/vesper/framing/framing.h"
#include "transports/vesper/handshake_ntor.h"

namespace vp::transports::vesper {
namespace {

using Bytes = std::vector<uint8_t>;
using vp::testing::AsBytes;

struct Identity {
  ntor::NodeId id;
  ntor::Keypair key;
};

Identity NewIdentity() {
  auto id = ntor::NodeIdFromHex("0102030405060708090a0b0c0d0e0f1011121314");
  return {*id, *ntor::NewKeypair(ntor::KeyEncoding::kPlain)};
}

std::unique_ptr<common::replayfilter::ReplayFilter> NewFilter() {
  return std::move(*common::replayfilter::ReplayFilter::New(std::chrono::hours(3)));
}

// A clock that runs `seconds` away from the real one. The offset is captured by value, so the
// returned function can outlive this call.
WallClock Shifted(int64_t seconds) {
  return [seconds] { return UnixNow() + seconds; };
}

// HMAC16 keyed with B | ID, as both sides compute it.
Bytes Mac16(const Identity& who, std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes key(who.key.Public().bytes.begin(), who.key.Public().bytes.end());
  key.insert(key.end(), who.id.bytes.begin(), who.id.bytes.end());
  crypto::HmacSha256 h(key);
  for (auto p : parts) h.Update(p);
  auto full = h.Final();
  return Bytes(full.begin(), full.begin() + 16);
}

// One bridge, one client and one server that match. `bridge` has to stay the first member, since
// the initialisers of `client` and `server` read it and members are initialised in declaration
// order. Each Exchange has its own filter, so replays do not carry over between tests.
struct Exchange {
  Identity bridge = NewIdentity();
  std::unique_ptr<common::replayfilter::ReplayFilter> filter = NewFilter();
  ClientHandshake client{bridge.id, bridge.key.Public(),
                         *ntor::NewKeypair(ntor::KeyEncoding::kElligator)};
  ServerHandshake server{bridge.id, bridge.key, *ntor::NewKeypair(ntor::KeyEncoding::kElligator)};
};

TEST(VesperHandshake, BothSidesAgreeOnTheKeySeed) {
  for (int round = 0; round < 4; ++round) {
    Exchange x;
    auto msg = x.client.GenerateHandshake();
    ASSERT_TRUE(msg.has_value());
    // The 64 fixed bytes are a 32-byte representative, a 16-byte mark and a 16-byte MAC, with the
    // padding between the representative and the mark. The bounds below therefore mean 77 to 8128
    // bytes of padding.
    EXPECT_EQ(msg->size(), 64 + x.client.PadLen());
    EXPECT_GE(msg->size(), 141u);
    EXPECT_LE(msg->size(), 8192u);
    auto server_seed = x.server.ParseClientHandshake(*x.filter, *msg);
    ASSERT_TRUE(server_seed.IsDone()) << (server_seed.Failed() ? server_seed.Err().Message() : "");
    EXPECT_EQ(server_seed.Consumed(), msg->size());
    EXPECT_EQ(x.server.EpochHour(), x.client.EpochHour());

    auto answer = x.server.GenerateHandshake();
    ASSERT_TRUE(answer.has_value());
    // The answer also carries a 32-byte AUTH after its representative, hence 96 fixed bytes
    // instead of 64.
    EXPECT_EQ(answer->size(), 96 + x.server.PadLen());
    // Data frames may follow the answer in the same read.
    Bytes with_frames = *answer;
    // Sized as a 45-byte frame and one full 1448-byte segment. The content does not matter,
    // because the parse must stop before it.
    Bytes trailer(45 + 1448, 0x33);
    with_frames.insert(with_frames.end(), trailer.begin(), trailer.end());
    auto client_side = x.client.ParseServerHandshake(with_frames);
    ASSERT_TRUE(client_side.IsDone()) << (client_side.Failed() ? client_side.Err().Message() : "");
    // The consumed count ends at the answer's MAC. A larger one would drop the first data frames.
    EXPECT_EQ(client_side.Consumed(), answer->size());
    EXPECT_EQ(client_side.Value(), server_seed.Value());
  }
}

TEST(VesperHandshake, ShortestAndLongestClientMessages) {
  for (size_t pad : {kClientMinPadLength, kClientMaxPadLength}) {
    Exchange x;
    x.client.SetPadLen(pad);
    auto msg = x.client.GenerateHandshake();
    ASSERT_EQ(msg->size(), pad == kClientMinPadLength ? 141u : 8192u);
    EXPECT_TRUE(x.server.ParseClientHandshake(*x.filter, *msg).IsDone());
  }
}

// Parses the same object again and again with longer prefixes, as a connection does while bytes
// arrive. A prefix must leave no entry in the replay filter, or the complete message would then be
// refused as a replay.
TEST(VesperHandshake, PiecesAreNotFoundUntilTheLastByte) {
  Exchange x;
  auto msg = *x.client.GenerateHandshake();
  // 140 is one byte less than the shortest possible message, and the last entry lacks only the
  // final MAC byte.
  for (size_t n : {size_t{0}, size_t{63}, size_t{64}, size_t{140}, msg.size() - 1}) {
    auto r = x.server.ParseClientHandshake(*x.filter, std::span(msg).first(n));
    EXPECT_TRUE(r.NeedsMore()) << n;
  }
  EXPECT_TRUE(x.server.ParseClientHandshake(*x.filter, msg).IsDone());

  // The answer can only be made after a successful parse, as it depends on what the client sent.
  auto answer = *x.server.GenerateHandshake();
  for (size_t n : {size_t{0}, size_t{95}, size_t{96}, answer.size() - 1}) {
    auto r = x.client.ParseServerHandshake(std::span(answer).first(n));
    EXPECT_TRUE(r.NeedsMore()) << n;
  }
  EXPECT_TRUE(x.client.ParseServerHandshake(answer).IsDone());
}

// Bytes after the client's MAC hide its mark from the tail search; a message
// of the full 8192 bytes is still found, recorded, refused, and then a replay.
TEST(VesperHandshake, TrailingBytesAndReplays) {
  Exchange x;
  auto msg = *x.client.GenerateHandshake();
  Bytes longer = msg;
  longer.push_back(0);
  auto r = x.server.ParseClientHandshake(*x.filter, longer);
  EXPECT_TRUE(r.NeedsMore());
  // Zeros up to the limit leave no mark at the tail and no room for more input, so waiting turns
  // into a refusal. Nothing was found and so nothing recorded, which is why `msg` is still
  // accepted by the same server below.
  longer.resize(8192, 0);
  r = x.server.ParseClientHandshake(*x.filter, longer);
  EXPECT_TRUE(r.Failed() && r.Err() == kErrInvalidHandshake);

  Exchange full;
  full.client.SetPadLen(kClientMaxPadLength);
  auto exact = *full.client.GenerateHandshake();
  Bytes over = exact;
  over.push_back(1);
  // New ServerHandshake objects share one bridge and one filter, so the memory of seen messages
  // lies in the filter and not in the handshake. The search looks at the first 8192 bytes only,
  // where the tail is the real MAC.
  ServerHandshake first(full.bridge.id, full.bridge.key,
                        *ntor::NewKeypair(ntor::KeyEncoding::kElligator));
  EXPECT_TRUE(first.ParseClientHandshake(*full.filter, over).Err() == kErrInvalidHandshake);
  ServerHandshake second(full.bridge.id, full.bridge.key,
                         *ntor::NewKeypair(ntor::KeyEncoding::kElligator));
  EXPECT_TRUE(second.ParseClientHandshake(*full.filter, exact).Err() == kErrReplayedHandshake);

  // And the plain case: the same valid message twice.
  EXPECT_TRUE(x.server.ParseClientHandshake(*x.filter, msg).IsDone());
  ServerHandshake again(x.bridge.id, x.bridge.key,
                        *ntor::NewKeypair(ntor::KeyEncoding::kElligator));
  EXPECT_TRUE(again.ParseClientHandshake(*x.filter, msg).Err() == kErrReplayedHandshake);
}

TEST(VesperHandshake, RandomBytesAreNeverAMessage) {
  Exchange x;
  Bytes junk(8192);
  // A fixed pattern keeps the input the same in each run. One byte below the limit either side
  // still waits, and at 8192 bytes both give up.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 131 + 7);
  EXPECT_TRUE(x.server.ParseClientHandshake(*x.filter, std::span(junk).first(8191)).NeedsMore());
  EXPECT_TRUE(x.server.ParseClientHandshake(*x.filter, junk).Err() == kErrInvalidHandshake);
  EXPECT_TRUE(x.client.ParseServerHandshake(std::span(junk).first(8191)).NeedsMore());
  EXPECT_TRUE(x.client.ParseServerHandshake(junk).Err() == kErrInvalidHandshake);
}

TEST(VesperHandshake, HourWindow) {
  // Offsets of whole hours move the hour number by exactly one or two at any minute of the hour.
  // The server keeps the real clock, so one hour either way is accepted and two are not.
  for (int64_t off : {-7200, -3600, 0, 3600, 7200}) {
    SCOPED_TRACE(off);
    Identity bridge = NewIdentity();
    auto filter = NewFilter();
    ClientHandshake c(bridge.id, bridge.key.Public(),
                      *ntor::NewKeypair(ntor::KeyEncoding::kElligator), Shifted(off));
    ServerHandshake s(bridge.id, bridge.key, *ntor::NewKeypair(ntor::KeyEncoding::kElligator));
    auto msg = *c.GenerateHandshake();
    auto r = s.ParseClientHandshake(*filter, msg);
    if (off == 7200 || off == -7200) {
      ASSERT_TRUE(r.Failed());
      EXPECT_TRUE(r.Err() == kErrInvalidHandshake);
      continue;
    }
    ASSERT_TRUE(r.IsDone());
    // The bridge answers with the client's own hour, so the client's check passes.
    EXPECT_EQ(s.EpochHour(), c.EpochHour());
    EXPECT_TRUE(c.ParseServerHandshake(*s.GenerateHandshake()).IsDone());
  }
}

TEST(VesperHandshake, ClientRefusesABadAnswer) {
  Exchange x;
  auto msg = *x.client.GenerateHandshake();
  ASSERT_TRUE(x.server.ParseClientHandshake(*x.filter, msg).IsDone());
  auto answer = *x.server.GenerateHandshake();
  size_t mac_at = answer.size() - 16;
  // A parse remembers the answer's AUTH, so the second case starts from a
  // client of its own (whose AUTH cannot match either).
  ClientHandshake fresh{x.bridge.id, x.bridge.key.Public(),
                        *ntor::NewKeypair(ntor::KeyEncoding::kElligator)};
  ASSERT_TRUE(fresh.GenerateHandshake().has_value());

  // The MAC of another hour.
  Bytes wrong_hour = answer;
  std::string other = std::to_string(GetEpochHour() + 5);
  auto mac = Mac16(x.bridge, {std::span(wrong_hour).first(mac_at), AsBytes(other)});
  std::copy(mac.begin(), mac.end(), wrong_hour.begin() + static_cast<ptrdiff_t>(mac_at));
  auto r = x.client.ParseServerHandshake(wrong_hour);
  ASSERT_TRUE(r.Failed());
  // The values compared are derived from secrets: only -unsafeLogging shows them.
  EXPECT_EQ(r.Err().Message(), "handshake: MAC mismatch");
  const auto derived =
      Mac16(x.bridge, {std::span(answer).first(mac_at), AsBytes(x.client.EpochHour())});
  EXPECT_EQ(InvalidMacError(derived, mac, MismatchValues::kShow).Message(),
            "handshake: MAC mismatch: Dervied: " + HexEncode(derived) +
                " Received: " + HexEncode(mac) + ".");

  // A changed AUTH under a MAC that matches it.
  Bytes wrong_auth = answer;
  wrong_auth[40] ^= 1;
  auto mac2 = Mac16(x.bridge, {std::span(wrong_auth).first(mac_at), AsBytes(x.client.EpochHour())});
  std::copy(mac2.begin(), mac2.end(), wrong_auth.begin() + static_cast<ptrdiff_t>(mac_at));
  r = fresh.ParseServerHandshake(wrong_auth);
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err().Message(), "handshake: ntor AUTH mismatch");
  const auto received = std::span(wrong_auth).subspan(32, 32);
  EXPECT_EQ(InvalidAuthError(received, received, MismatchValues::kShow).Message(),
            "handshake: ntor AUTH mismatch: Derived: " + HexEncode(received) +
                " Received:" + HexEncode(received) + ".");
}

// A representative of 32 zero bytes stands for the zero key: the exchange
// must fail rather than derive keys from an all-zero secret.
TEST(VesperHandshake, LowOrderRepresentativeFailsNtor) {
  Exchange x;
  Bytes msg(32 + 100, 0);
  for (size_t i = 32; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i);
  auto mark = Mac16(x.bridge, {std::span(msg).first(32)});
  msg.insert(msg.end(), mark.begin(), mark.end());
  auto mac = Mac16(x.bridge, {msg, AsBytes(std::to_string(GetEpochHour()))});
  msg.insert(msg.end(), mac.begin(), mac.end());
  auto r = x.server.ParseClientHandshake(*x.filter, msg);
  ASSERT_TRUE(r.Failed());
  EXPECT_TRUE(r.Err() == kErrNtorFailed);
}

TEST(VesperHandshake, FindMarkMac) {
  Bytes mark(16, 0xaa);
  auto buf = [&](size_t mark_at, size_t len) {
    Bytes b(len, 0);
    std::copy(mark.begin(), mark.end(), b.begin() + static_cast<ptrdiff_t>(mark_at));
    return b;
  };
  struct Case {
    Bytes b;
    size_t start, max;
    MarkAt at;
    int64_t want;
  };
  const Case cases[] = {
      {buf(100, 132), 64, 8192, MarkAt::kTail, 100},
      {buf(100, 133), 64, 8192, MarkAt::kTail, -1},
      {buf(100, 132), 64, 8192, MarkAt::kFirst, 100},
      {buf(100, 140), 64, 8192, MarkAt::kFirst, 100},
      {buf(100, 131), 64, 8192, MarkAt::kFirst, -1},   // MAC incomplete
      {buf(100, 132), 101, 8192, MarkAt::kFirst, -1},  // before the start
      {buf(100, 132), 200, 8192, MarkAt::kFirst, -1},  // buffer shorter than the start
      {buf(10, 41), 10, 8192, MarkAt::kFirst, -1},     // fewer than 32 bytes
      {buf(100, 200), 64, 132, MarkAt::kTail, 100},    // only up to max_pos
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindMarkMac(mark, c.b, c.start, c.max, c.at), c.want)
        << c.b.size() << " " << c.start << " " << (c.at == MarkAt::kTail);
  }
  EXPECT_DEATH(FindMarkMac(Bytes(15), Bytes(64), 0, 64, MarkAt::kTail),
               "BUG: Invalid mark length: 15");
}

}  // namespace
}  // namespace vp::transports::vesper
