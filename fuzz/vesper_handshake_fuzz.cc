// The vesper handshake parsers: the bridge's over the client's message
// (mark and MAC only in the last 32 bytes), and the client's over the
// bridge's answer (the first mark followed by a whole MAC, frames may
// follow), each over everything received so far, read by read.
//
// Random bytes never carry a mark, so the target builds the messages itself
// with the marks and MACs of one bridge and one pair of session keys, from
// the fuzzer's padding, hour offset and damage:
//
//   - a whole, well-formed message within the limits is accepted at its
//     last byte with the key seed both sides agree on, and no sooner;
//   - the answer is never more than the message (the client's consumed
//     count is the answer's own length; the bridge's is all it received);
//   - a wrong MAC or an hour outside the window is refused, bytes after
//     the client's MAC are refused unless a read ended with the MAC, and
//     nothing is ever accepted past 8192 bytes;
//   - the bridge refuses the same message a second time as a replay.
//
// Input: side and damage (1), hour offset (1), padding length (2), read
// size (2), then the padding bytes (repeated to the length) and trailer.
#include <algorithm>
#include <memory>
#include <vector>

#include "common/replayfilter/replayfilter.h"
#include "core/clock.h"
#include "crypto/hmac.h"
#include "fuzz/fuzz_input.h"
#include "transports/vesper/handshake_ntor.h"

namespace {

namespace vesper = vp::transports::vesper;
namespace ntor = vp::common::ntor;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kNow = 1'700'000'000;

struct Fixture {
  ntor::NodeId id;
  ntor::Keypair identity, client_key, server_key;
  Bytes mac_key;    // B | ID
  ntor::Auth auth;  // the bridge's AUTH for this pair of session keys
  ntor::KeySeed seed;
};

vesper::WallClock At(int64_t seconds) {
  return [seconds] { return seconds; };
}

std::unique_ptr<vp::common::replayfilter::ReplayFilter> NewFilter() {
  auto f = vp::common::replayfilter::ReplayFilter::New(std::chrono::hours(3));
  FUZZ_CHECK(f.has_value());
  return std::move(*f);
}

// One real exchange at start-up gives the AUTH and key seed that the built
// messages must lead to.
const Fixture& TheFixture() {
  static const Fixture kFixture = [] {
    auto id = ntor::NodeIdFromHex("0102030405060708090a0b0c0d0e0f1011121314");
    auto identity = ntor::NewKeypair(ntor::KeyEncoding::kPlain);
    auto ck = ntor::NewKeypair(ntor::KeyEncoding::kElligator);
    auto sk = ntor::NewKeypair(ntor::KeyEncoding::kElligator);
    FUZZ_CHECK(id && identity && ck && sk);
    Fixture f{*id, std::move(*identity), std::move(*ck), std::move(*sk), {}, {}, {}};
    // Sized once and filled: growing it by a range insert is what g++ 12
    // misreads as a write out of bounds.
    const auto& b = f.identity.Public().bytes;
    f.mac_key.resize(b.size() + f.id.bytes.size());
    std::copy(f.id.bytes.begin(), f.id.bytes.end(),
              std::copy(b.begin(), b.end(), f.mac_key.begin()));
    vesper::ClientHandshake client(f.id, f.identity.Public(), f.client_key.Clone(), At(kNow));
    vesper::ServerHandshake server(f.id, f.identity, f.server_key.Clone(), At(kNow));
    auto filter = NewFilter();
    auto hello = client.GenerateHandshake();
    FUZZ_CHECK(hello.has_value());
    auto seed = server.ParseClientHandshake(*filter, *hello);
    FUZZ_CHECK(seed.IsDone());
    auto answer = server.GenerateHandshake();
    FUZZ_CHECK(answer.has_value());
    std::copy_n(answer->begin() + vesper::kRepresentativeLength, vesper::kAuthLength,
                f.auth.bytes.begin());
    f.seed = std::move(seed.Value());
    return f;
  }();
  return kFixture;
}

Bytes Hmac16(const Bytes& key, std::initializer_list<std::span<const uint8_t>> parts) {
  vp::crypto::HmacSha256 h(key);
  for (auto p : parts) h.Update(p);
  auto full = h.Final();
  return Bytes(full.begin(), full.begin() + 16);
}

std::span<const uint8_t> Text(const std::string& s) {
  return vp::fuzz::AsBytes(s);
}

enum Damage : uint8_t { kNone, kWrongMac, kTrailer, kNoMark };

// rep | [auth] | pad | mark | MAC over all of it and the hour's text.
Bytes BuildMessage(const Fixture& f, const ntor::Keypair& sender, bool with_auth,
                   std::span<const uint8_t> pad, Damage damage, int64_t hour) {
  const auto& rep = sender.Representative()->bytes;
  Bytes msg(rep.begin(), rep.end());
  if (with_auth) msg.insert(msg.end(), f.auth.bytes.begin(), f.auth.bytes.end());
  msg.insert(msg.end(), pad.begin(), pad.end());
  if (damage == kNoMark) return msg;
  auto mark = Hmac16(f.mac_key, {rep});
  msg.insert(msg.end(), mark.begin(), mark.end());
  auto mac = Hmac16(f.mac_key, {msg, Text(std::to_string(hour))});
  if (damage == kWrongMac) mac[0] ^= 1;
  msg.insert(msg.end(), mac.begin(), mac.end());
  return msg;
}

// The fuzzer may learn a mark from the comparisons of the search and copy
// it into the padding: a copy ahead of the real one is found first and
// fails its MAC, so the message is no longer well formed.
bool OnlyRealMark(const Bytes& msg, size_t answer_len, std::span<const uint8_t> mark) {
  if (answer_len < 32) return true;
  auto end = msg.begin() + static_cast<ptrdiff_t>(answer_len - 16);
  return std::search(msg.begin(), end, mark.begin(), mark.end()) == end - 16;
}

// At most 64 parses: each one searches all that came, and a thousand
// one-byte reads would spend the run on repeating the same search.
size_t ReadSize(size_t wanted, const Bytes& msg) {
  return std::max(wanted, msg.size() / 64);
}

// Feeds `msg` read by read; returns the first answer that is not "more",
// and how much had been received then (msg.size() when it never came).
template <typename Parse>
std::pair<vp::ParseResult<ntor::KeySeed>, size_t> Feed(const Bytes& msg, size_t read_size,
                                                       Parse parse) {
  size_t have = 0;
  do {
    have = std::min(msg.size(), have + read_size);
    auto r = parse(std::span(msg).first(have));
    if (!r.NeedsMore()) return {std::move(r), have};
  } while (have < msg.size());
  return {vp::ParseResult<ntor::KeySeed>::NeedMore(), have};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& f = TheFixture();
  vp::fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  const bool bridge_side = mode & 1;
  const auto damage = static_cast<Damage>((mode >> 1) % 4);
  const int offset = static_cast<int>(in.Byte() % 5) - 2;
  const size_t pad_len = in.U16() % (vesper::kMaxHandshakeLength + 64);
  const size_t read_size = 1 + in.U16() % 4096;
  auto fill = in.Bytes(pad_len);
  Bytes pad(pad_len, 0);
  for (size_t i = 0; i < pad_len && !fill.empty(); ++i) pad[i] = fill[i % fill.size()];
  auto trailer = in.Rest();

  const int64_t hour = vp::EpochHour(kNow) + offset;
  if (bridge_side) {
    Bytes msg = BuildMessage(f, f.client_key, false, pad, damage, hour);
    const size_t hello_len = msg.size();
    if (damage == kTrailer) msg.insert(msg.end(), trailer.begin(), trailer.end());
    const size_t step = ReadSize(read_size, msg);
    auto filter = NewFilter();
    vesper::ServerHandshake server(f.id, f.identity, f.server_key.Clone(), At(kNow));
    auto [r, have] = Feed(msg, step, [&](std::span<const uint8_t> b) {
      return server.ParseClientHandshake(*filter, b);
    });
    const auto mark = Hmac16(f.mac_key, {f.client_key.Representative()->bytes});
    // Bytes after the MAC go unnoticed only when a read ended with the MAC:
    // the client sends nothing more until it has the answer.
    const bool read_ends_there = hello_len % step == 0 || hello_len == msg.size();
    const bool acceptable = (damage == kNone || damage == kTrailer) && read_ends_there &&
                            offset >= -1 && offset <= 1 && pad_len >= vesper::kClientMinPadLength &&
                            hello_len <= vesper::kMaxHandshakeLength;
    // The bridge looks only at the tail of what it has: an earlier copy
    // matters only if a read happened to end right after it.
    const bool clean = OnlyRealMark(msg, hello_len, mark);
    if (r.IsDone()) {
      FUZZ_CHECK(acceptable && have == hello_len && r.Consumed() == have);
      FUZZ_CHECK(r.Value() == f.seed);
      // The same message again, to a new handshake sharing the filter.
      vesper::ServerHandshake again(f.id, f.identity, f.server_key.Clone(), At(kNow));
      auto replay = again.ParseClientHandshake(*filter, std::span(msg).first(hello_len));
      FUZZ_CHECK(replay.Failed() && replay.Err().Is(vesper::kErrReplayedHandshake));
    } else if (clean) {
      FUZZ_CHECK(!acceptable);
    }
    if (have >= vesper::kMaxHandshakeLength) FUZZ_CHECK(!r.NeedsMore());
    return 0;
  }

  // The client parses the bridge's answer; frames may follow it.
  Bytes msg = BuildMessage(f, f.server_key, true, pad, damage == kTrailer ? kNone : damage, hour);
  const size_t answer_len = msg.size();
  if (damage == kTrailer) msg.insert(msg.end(), trailer.begin(), trailer.end());
  vesper::ClientHandshake client(f.id, f.identity.Public(), f.client_key.Clone(), At(kNow));
  FUZZ_CHECK(client.GenerateHandshake().has_value());
  auto [r, have] = Feed(msg, ReadSize(read_size, msg),
                        [&](std::span<const uint8_t> b) { return client.ParseServerHandshake(b); });
  // The client accepts only its own hour; a copy of the mark inside the
  // padding comes first and fails its MAC.
  const auto mark = Hmac16(f.mac_key, {f.server_key.Representative()->bytes});
  const bool acceptable = damage != kWrongMac && damage != kNoMark && offset == 0 &&
                          answer_len <= vesper::kMaxHandshakeLength &&
                          OnlyRealMark(msg, answer_len, mark);
  if (r.IsDone()) {
    FUZZ_CHECK(r.Consumed() == answer_len && r.Consumed() <= have);
    FUZZ_CHECK(r.Value() == f.seed);
  }
  if (acceptable) FUZZ_CHECK(r.IsDone() && have >= answer_len);
  if (r.IsDone()) FUZZ_CHECK(acceptable);
  if (have >= vesper::kMaxHandshakeLength) FUZZ_CHECK(!r.NeedsMore());
  return 0;
}
