// vesper frames beside the secret box they are made of: the framing cost on
// top of sealing and opening is the length mask (one SipHash block) and the
// nonce.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "common/ntor/ntor.h"
#include "common/replayfilter/replayfilter.h"
#include "crypto/secretbox.h"
#include "transports/vesper/framing/framing.h"
#include "transports/vesper/handshake_ntor.h"
#include "transports/vesper/packet.h"

namespace {

using namespace vp::transports::vesper;

constexpr size_t kPayloadSize = kMaxPacketPayloadLength;  // 1427: a full data packet

std::vector<uint8_t> BenchKey() {
  std::vector<uint8_t> k(framing::kKeyLength);
  std::iota(k.begin(), k.end(), uint8_t{3});
  return k;
}

void BmSecretboxSeal1427(benchmark::State& state) {
  vp::crypto::SecretboxKey key{};
  vp::crypto::SecretboxNonce nonce{};
  std::vector<uint8_t> msg(kPayloadSize, 0x61), box(kPayloadSize + 16);
  for (auto _ : state) {
    vp::crypto::SecretboxSeal(box, msg, nonce, key);
    benchmark::DoNotOptimize(box.data());
    nonce[23]++;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPayloadSize);
}
BENCHMARK(BmSecretboxSeal1427);

void BmSecretboxOpen1427(benchmark::State& state) {
  vp::crypto::SecretboxKey key{};
  vp::crypto::SecretboxNonce nonce{};
  std::vector<uint8_t> msg(kPayloadSize, 0x61), box(kPayloadSize + 16), out(kPayloadSize);
  vp::crypto::SecretboxSeal(box, msg, nonce, key);
  for (auto _ : state) {
    bool ok = vp::crypto::SecretboxOpen(out, box, nonce, key);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPayloadSize);
}
BENCHMARK(BmSecretboxOpen1427);

void BmVesperFrameEncode1427(benchmark::State& state) {
  auto key = BenchKey();
  framing::Encoder enc(key);
  std::vector<uint8_t> payload(framing::kMaximumFramePayloadLength, 0x61);
  std::vector<uint8_t> frame(framing::kMaximumSegmentLength);
  for (auto _ : state) {
    auto n = enc.Encode(frame, std::span(payload).first(kPayloadSize + kPacketOverhead));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPayloadSize);
}
BENCHMARK(BmVesperFrameEncode1427);

// Encode and decode in lock-step, so the decoder always has one whole frame.
void BmVesperFrameEncodeDecode1427(benchmark::State& state) {
  auto key = BenchKey();
  framing::Encoder enc(key);
  framing::Decoder dec(key);
  std::vector<uint8_t> payload(kPayloadSize + kPacketOverhead, 0x61);
  std::vector<uint8_t> frame(framing::kMaximumSegmentLength);
  std::vector<uint8_t> out(framing::kMaximumFramePayloadLength);
  vp::ByteQueue q;
  for (auto _ : state) {
    auto n = enc.Encode(frame, payload);
    q.Append(std::span(frame).first(*n));
    auto m = dec.Decode(out, q);
    if (!m.IsDone()) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPayloadSize);
}
BENCHMARK(BmVesperFrameEncodeDecode1427);

// MakePacket into a reused burst, as Write does for a full chunk.
void BmVesperMakePacket1427(benchmark::State& state) {
  auto key = BenchKey();
  framing::Encoder enc(key);
  std::vector<uint8_t> data(kPayloadSize, 0x61), burst;
  burst.reserve(framing::kMaximumSegmentLength * 32);
  for (auto _ : state) {
    burst.clear();
    auto r = MakePacket(enc, burst, kPacketTypePayload, data, 0);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPayloadSize);
}
BENCHMARK(BmVesperMakePacket1427);

// A relay chunk's worth of payload (64 KiB) sealed into one burst of full
// frames, as a connection's write does, and opened where it lies, as its
// read does: the work a second worker would have to take over for one
// direction of one stream to run beyond one core.
void BmVesperBurst64K(benchmark::State& state) {
  constexpr size_t k_chunk = 64 << 10;
  auto key = BenchKey();
  framing::Encoder enc(key);
  framing::Decoder dec(key);
  std::vector<uint8_t> data(k_chunk, 0x61), burst;
  burst.reserve(k_chunk + 64 * framing::kMaximumSegmentLength);
  vp::ByteQueue q;
  for (auto _ : state) {
    burst.clear();
    for (size_t off = 0; off < k_chunk; off += kMaxPacketPayloadLength) {
      auto chunk = std::span(data).subspan(off, std::min(kMaxPacketPayloadLength, k_chunk - off));
      if (!MakePacket(enc, burst, kPacketTypePayload, chunk, 0)) state.SkipWithError("seal");
    }
    if (state.range(0) == 0) continue;
    q.Append(burst);
    for (;;) {
      auto d = dec.DecodeInPlace(q);
      if (d.NeedsMore()) break;
      if (d.Failed()) {
        state.SkipWithError("open failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_chunk));
}
BENCHMARK(BmVesperBurst64K)->ArgName("and_open")->Arg(0)->Arg(1);

}  // namespace

// ---- handshakes ----

namespace {

// The bridge's whole share of one handshake without the sockets: its
// ephemeral key pair, the client message's mark search and three hour MACs,
// the ntor exchange, the key expansion, the frame keys and the answer with
// its seed frame. Compare with BM_X25519ScalarMult (one multiplication).
void BmVesperBridgeHandshakeCpu(benchmark::State& state) {
  auto node_id = *vp::common::ntor::NodeIdFromHex("0102030405060708090a0b0c0d0e0f1011121314");
  auto identity = *vp::common::ntor::NewKeypair(vp::common::ntor::KeyEncoding::kPlain);
  auto filter = std::move(*vp::common::replayfilter::ReplayFilter::New(std::chrono::hours(3)));
  auto len_seed = *vp::common::drbg::NewSeed();
  constexpr size_t batch = 256;
  std::vector<std::vector<uint8_t>> messages;
  for (size_t i = 0; i < batch; ++i) {
    ClientHandshake c(node_id, identity.Public(),
                      *vp::common::ntor::NewKeypair(vp::common::ntor::KeyEncoding::kElligator));
    messages.push_back(*c.GenerateHandshake());
  }
  size_t i = 0;
  for (auto _ : state) {
    if (i == batch) {
      // Fresh messages (outside the timing) so that none is a replay.
      state.PauseTiming();
      filter = std::move(*vp::common::replayfilter::ReplayFilter::New(std::chrono::hours(3)));
      i = 0;
      state.ResumeTiming();
    }
    auto session = *vp::common::ntor::NewKeypair(vp::common::ntor::KeyEncoding::kElligator);
    ServerHandshake s(node_id, identity, std::move(session));
    auto seed = s.ParseClientHandshake(*filter, messages[i++]);
    if (!seed.IsDone()) {
      state.SkipWithError("handshake refused");
      break;
    }
    auto okm = vp::common::ntor::Kdf(seed.Value(), 144);
    framing::Encoder enc{std::span<const uint8_t>(okm).subspan(72)};
    framing::Decoder dec{std::span<const uint8_t>(okm).first(72)};
    auto answer = *s.GenerateHandshake();
    auto r = MakePacket(enc, answer, kPacketTypePrngSeed, len_seed.Bytes(), 0);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(dec);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BmVesperBridgeHandshakeCpu);

}  // namespace

// The tunnels through the built program (throughput, ping-pong, idle memory,
// the bridge's handshake rate) are in tunnel_bench.cc, beside the other
// transports.
