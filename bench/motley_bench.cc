// motley's packet layer against the cost of its primitives alone: the
// ratio shows what framing, padding and buffering add per byte.
#include <benchmark/benchmark.h>

#include <numeric>
#include <vector>

#include "crypto/aes_ctr.h"
#include "crypto/hmac.h"
#include "transports/motley/packet.h"

namespace vp::transports::motley {
namespace {

std::vector<uint8_t> SeedBytes() {
  std::vector<uint8_t> s(32);
  std::iota(s.begin(), s.end(), uint8_t{1});
  return s;
}

// One write of `size` bytes framed into a burst, then decoded by the peer.
void BmMotleyBurstRoundTrip(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto tx = InitCrypto(SeedBytes());
  // The peer reads with the same keys the client sends with.
  auto peer = InitCrypto(SeedBytes());
  std::vector<uint8_t> data(size, 0x5a), burst, decoded;
  burst.reserve(size + size / 1427 * 21 + 2 * 1448);
  decoded.reserve(size);
  RxState st;
  const ControlPacketFn none = [](uint8_t, std::span<const uint8_t>) {};
  for (auto _ : state) {
    MakeBurst(burst, tx->tx, data, 700);
    decoded.clear();
    auto taken = DecodePackets(st, peer->tx, burst, decoded, none);
    if (!taken || decoded.size() != size) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(decoded.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BmMotleyBurstRoundTrip)->Arg(1427)->Arg(16384);

// Baseline: the same bytes through AES-256-CTR and HMAC-SHA256 twice (once
// per side), one MAC per 1427-byte piece, with no framing at all.
void BmMotleyPrimitivesBaseline(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 16> iv{};
  crypto::AesCtr a(key, iv), b(key, iv);
  crypto::HmacSha256 ma(key), mb(key);
  std::vector<uint8_t> data(size, 0x5a);
  for (auto _ : state) {
    for (size_t off = 0; off < size; off += 1427) {
      std::span<uint8_t> piece(data.data() + off, std::min<size_t>(1427, size - off));
      a.XorKeyStream(piece);
      ma.Reset();
      ma.Update(piece);
      benchmark::DoNotOptimize(ma.Final());
      mb.Reset();
      mb.Update(piece);
      benchmark::DoNotOptimize(mb.Final());
      b.XorKeyStream(piece);
    }
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BmMotleyPrimitivesBaseline)->Arg(1427)->Arg(16384);

}  // namespace
}  // namespace vp::transports::motley
