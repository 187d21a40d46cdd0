// The crypto wrappers and the per-frame helpers, each beside the raw library
// call it wraps where there is one, so the wrapping cost reads as a ratio.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <iterator>
#include <numeric>
#include <string_view>
#include <vector>

#include "common/csrand/csrand.h"
#include "common/drbg/drbg.h"
#include "common/probdist/probdist.h"
#include "common/replayfilter/replayfilter.h"
#include "core/hex.h"
#include "crypto/aes_ctr.h"
#include "crypto/hmac.h"
#include "crypto/modexp.h"
#include "crypto/random.h"
#include "crypto/secretbox.h"
#include "crypto/siphash.h"

namespace {

using namespace vp;

// Fixed key bytes 0, 1, ... 15, so our SipHash and libsodium's are timed on the same key.
std::array<uint8_t, 16> SipKey() {
  std::array<uint8_t, 16> k;
  std::iota(k.begin(), k.end(), uint8_t{0});
  return k;
}

// One 8-byte block into a running state plus a finalisation of a copy: the
// cost of one HashDrbg block, paid once per frame in each direction.
void BmSipHashRunningBlock8(benchmark::State& state) {
  crypto::SipHash24 h(SipKey());
  std::array<uint8_t, 8> block{};
  for (auto _ : state) {
    h.Update(block);
    // The digest overwrites the block that the next Update() absorbs, so each iteration depends on
    // the one before and the calls can't overlap or be hoisted out of the loop.
    h.Sum(block);
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BmSipHashRunningBlock8);

void BmDrbgNextBlock(benchmark::State& state) {
  std::array<uint8_t, 24> s;
  std::iota(s.begin(), s.end(), uint8_t{0});
  // Built once from the fixed seed 0..23; the loop then times only the step from one block to the
  // next, not the seeding.
  common::drbg::HashDrbg d{common::drbg::Seed(s)};
  for (auto _ : state) benchmark::DoNotOptimize(d.NextBlock());
}
BENCHMARK(BmDrbgNextBlock);

void BmSipHashOneShot(benchmark::State& state) {
  auto key = SipKey();
  std::vector<uint8_t> msg(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::SipHash24Sum(key, msg));
  // Turns the time into throughput. With 8 bytes the fixed setup and finalisation dominate, with
  // 1448 the per-byte cost does, so the three rows separate the two.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BmSipHashOneShot)->Arg(8)->Arg(16)->Arg(1448);

// libsodium's one-shot SipHash-2-4, the raw primitive beside ours.
void BmSodiumSipHashOneShot(benchmark::State& state) {
  auto key = SipKey();
  std::vector<uint8_t> msg(static_cast<size_t>(state.range(0)), 0x5a);
  std::array<uint8_t, 8> out;
  for (auto _ : state) {
    crypto_shorthash_siphash24(out.data(), msg.data(), msg.size(), key.data());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BmSodiumSipHashOneShot)->Arg(8)->Arg(16)->Arg(1448);

constexpr size_t kFrame = 1448;

void BmSecretboxSeal1448(benchmark::State& state) {
  crypto::SecretboxKey key{};
  crypto::SecretboxNonce nonce{};
  // A box is the message plus the authenticator, so it needs kSecretboxOverhead bytes more than
  // the message.
  std::vector<uint8_t> msg(kFrame, 0x61), box(kFrame + crypto::kSecretboxOverhead);
  for (auto _ : state) {
    crypto::SecretboxSeal(box, msg, nonce, key);
    benchmark::DoNotOptimize(box.data());
    // A new nonce for each box, so the key stream is derived afresh every time. The byte wraps
    // from 255 to 0, so nonces repeat after 256 iterations, which is harmless here as the boxes
    // are thrown away.
    nonce[23]++;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFrame);
}
BENCHMARK(BmSecretboxSeal1448);

void BmSodiumSecretboxEasy1448(benchmark::State& state) {
  // A negative result is the only failure; 1 means it was already initialised. After SkipWithError
  // the loop below runs zero times.
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 24> nonce{};
  std::vector<uint8_t> msg(kFrame, 0x61), box(kFrame + 16);
  for (auto _ : state) {
    crypto_secretbox_easy(box.data(), msg.data(), msg.size(), nonce.data(), key.data());
    benchmark::DoNotOptimize(box.data());
    nonce[23]++;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFrame);
}
BENCHMARK(BmSodiumSecretboxEasy1448);

void BmSecretboxOpen1448(benchmark::State& state) {
  crypto::SecretboxKey key{};
  crypto::SecretboxNonce nonce{};
  std::vector<uint8_t> msg(kFrame, 0x61), box(kFrame + crypto::kSecretboxOverhead);
  // One valid box is made before the clock starts. Each iteration opens that same box under the
  // same nonce, so the successful path is timed: checking the tag and then decrypting all 1448
  // bytes.
  crypto::SecretboxSeal(box, msg, nonce, key);
  for (auto _ : state) {
    bool ok = crypto::SecretboxOpen(msg, box, nonce, key);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFrame);
}
BENCHMARK(BmSecretboxOpen1448);

// The frame path's boxes: one key and nonce prefix, a counter for the rest.
// First arg the payload length: a full vesper frame's, padding frames'.
// Second the keystream path (crypto::detail::SecretboxPaths), 0 = the one
// the program uses; a path this processor cannot run is skipped.
constexpr std::string_view kBoxPaths[] = {"", "avx512", "avx2", "sodium"};

bool UseBoxPath(benchmark::State& state) {
  const auto paths = crypto::detail::SecretboxPaths();
  const std::string_view want = kBoxPaths[state.range(1)];
  if (!crypto::detail::UseSecretboxPath(want.empty() ? paths.front() : want)) {
    state.SkipWithError("keystream path not available here");
    return false;
  }
  return true;
}

void BoxArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "path"});
  for (int64_t n : {1430, 700, 300, 200, 100, 1}) {
    for (int64_t p = 0; p < int64_t(std::size(kBoxPaths)); p++) b->Args({n, p});
  }
}

void BmSecretboxPrefixKeySeal(benchmark::State& state) {
  if (!UseBoxPath(state)) return;
  const size_t n = size_t(state.range(0));
  const crypto::SecretboxKey key{};
  const std::array<uint8_t, crypto::SecretboxPrefixKey::kPrefixSize> prefix{};
  const crypto::SecretboxPrefixKey box_key(key, prefix);
  std::array<uint8_t, crypto::SecretboxPrefixKey::kTailSize> tail{};
  std::vector<uint8_t> msg(n, 0x61), box(n + crypto::kSecretboxOverhead);
  for (auto _ : state) {
    box_key.Seal(box, msg, tail);
    benchmark::DoNotOptimize(box.data());
    tail[7]++;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  crypto::detail::UseSecretboxPath(crypto::detail::SecretboxPaths().front());
}
BENCHMARK(BmSecretboxPrefixKeySeal)->Apply(BoxArgs);

void BmSecretboxPrefixKeyOpen(benchmark::State& state) {
  if (!UseBoxPath(state)) return;
  const size_t n = size_t(state.range(0));
  const crypto::SecretboxKey key{};
  const std::array<uint8_t, crypto::SecretboxPrefixKey::kPrefixSize> prefix{};
  const crypto::SecretboxPrefixKey box_key(key, prefix);
  const std::array<uint8_t, crypto::SecretboxPrefixKey::kTailSize> tail{};
  std::vector<uint8_t> msg(n, 0x61), box(n + crypto::kSecretboxOverhead);
  box_key.Seal(box, msg, tail);
  for (auto _ : state) {
    bool ok = box_key.Open(msg, box, tail);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  crypto::detail::UseSecretboxPath(crypto::detail::SecretboxPaths().front());
}
BENCHMARK(BmSecretboxPrefixKeyOpen)->Apply(BoxArgs);

// One box's Poly1305 under a fresh key: Arg 1 = 0 through one OpenSSL
// context re-keyed for each (EVP_MAC_init), 1 libsodium's one-shot.
void BmPoly1305FreshKey(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  std::vector<uint8_t> msg(n, 0x61);
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 16> tag{};
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  for (auto _ : state) {
    key[0]++;
    if (state.range(1) == 0) {
      size_t written = 0;
      EVP_MAC_init(ctx, key.data(), key.size(), nullptr);
      EVP_MAC_update(ctx, msg.data(), n);
      EVP_MAC_final(ctx, tag.data(), &written, tag.size());
    } else {
      crypto_onetimeauth_poly1305(tag.data(), msg.data(), n, key.data());
    }
    benchmark::DoNotOptimize(tag);
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BmPoly1305FreshKey)
    ->ArgNames({"bytes", "sodium"})
    ->ArgsProduct({{1430, 700, 300, 128, 48, 16}, {0, 1}});

// AES-CTR over 1 KiB per call with a stream that keeps its position.
void BmAesCtr(benchmark::State& state) {
  // The argument is the key length in bytes: 16 gives AES-128 and 32 gives AES-256.
  std::vector<uint8_t> key(static_cast<size_t>(state.range(0)), 7);
  std::array<uint8_t, 16> iv{};
  crypto::AesCtr s(key, iv);
  std::vector<uint8_t> buf(1024, 0x33);
  for (auto _ : state) {
    // Works in place, so each pass encrypts the output of the previous one. The contents don't
    // affect the speed, and no copy is counted.
    s.XorKeyStream(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024);
}
BENCHMARK(BmAesCtr)->Arg(16)->Arg(32);

void BmEvpAesCtr(benchmark::State& state) {
  std::vector<uint8_t> key(static_cast<size_t>(state.range(0)), 7);
  std::array<uint8_t, 16> iv{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Key schedule and IV are set once, before the loop. Later updates go on from the current
  // counter, which matches the running stream of BmAesCtr.
  EVP_EncryptInit_ex(ctx, state.range(0) == 16 ? EVP_aes_128_ctr() : EVP_aes_256_ctr(), nullptr,
                     key.data(), iv.data());
  std::vector<uint8_t> buf(1024, 0x33);
  for (auto _ : state) {
    int n = 0;
    // Input and output are the same buffer, which EVP allows when they coincide exactly. CTR has
    // no padding, so all 1024 bytes come out of each call and no final call is needed.
    EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024);
}
BENCHMARK(BmEvpAesCtr)->Arg(16)->Arg(32);

// Reset, a 16-byte mark's worth of input, Final: one handshake-parse attempt.
void BmHmacResetUpdateFinal(benchmark::State& state) {
  std::array<uint8_t, 52> key{};
  // The key is set once and reused by each Sum(). At 52 bytes it is shorter than SHA-256's 64-byte
  // block, so HMAC pads it with zeros and does not hash it first.
  crypto::HmacSha256 h(key);
  std::array<uint8_t, 32> msg{};
  for (auto _ : state) benchmark::DoNotOptimize(h.Sum(msg));
}
BENCHMARK(BmHmacResetUpdateFinal);

void BmHmacOneShotFreshKey(benchmark::State& state) {
  std::array<uint8_t, 52> key{};
  std::array<uint8_t, 32> msg{};
  // Here the key goes in on each call. HMAC absorbs one key block in the inner and one in the
  // outer hash, so a fresh key costs 2 compressions on top of the 2 for a 32-byte message and the
  // inner digest.
  for (auto _ : state) benchmark::DoNotOptimize(crypto::HmacSha256Sum(key, msg));
}
BENCHMARK(BmHmacOneShotFreshKey);

// 384 hex digits, which decode to the 192 bytes (1536 bits) that the buffers below are sized for.
constexpr const char* kPrime1536 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
    "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B"
    "0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA4836"
    "1C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804"
    "F1746C08CA237327FFFFFFFFFFFFFFFF";

void BmModulusExp1536(benchmark::State& state) {
  auto p = *HexDecode(kPrime1536);
  // The modulus is prepared once, outside the loop, as the Montgomery context is in the raw
  // OpenSSL benchmark below.
  crypto::Modulus m(p);
  std::vector<uint8_t> x(192), out(192);
  // One random full-length exponent, drawn before the loop and used for all iterations, so drawing
  // it is not timed.
  crypto::RandomBytes(x);
  std::array<uint8_t, 1> two{2};
  for (auto _ : state) {
    m.Exp(out, two, x);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BmModulusExp1536)->Unit(benchmark::kMicrosecond);

// The raw OpenSSL call with the Montgomery context prepared once.
void BmBnModExpMontConsttime1536(benchmark::State& state) {
  auto p = *HexDecode(kPrime1536);
  std::vector<uint8_t> x(192);
  crypto::RandomBytes(x);
  BN_CTX* ctx = BN_CTX_new();
  // With a null third argument BN_bin2bn allocates the number, so the caller owns it and frees it
  // below.
  BIGNUM* m = BN_bin2bn(p.data(), 192, nullptr);
  BIGNUM* e = BN_bin2bn(x.data(), 192, nullptr);
  BIGNUM* g = BN_new();
  BIGNUM* r = BN_new();
  BN_set_word(g, 2);
  BN_set_flags(e, BN_FLG_CONSTTIME);
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  // Has to run before the loop, as the exponentiation reads the prepared values from it. It needs
  // an odd modulus, which this prime is.
  BN_MONT_CTX_set(mont, m, ctx);
  for (auto _ : state) {
    BN_mod_exp_mont_consttime(r, g, e, m, ctx, mont);
    benchmark::DoNotOptimize(r);
  }
  BN_MONT_CTX_free(mont);
  BN_free(r);
  BN_free(g);
  BN_free(e);
  BN_free(m);
  BN_CTX_free(ctx);
}
BENCHMARK(BmBnModExpMontConsttime1536)->Unit(benchmark::kMicrosecond);

// One secure 63-bit draw (8 bytes from the system source) and the raw fill.
void BmCsrandIntn(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(common::csrand::Intn(1448));
}
BENCHMARK(BmCsrandIntn);

void BmSodiumRandomBytes8(benchmark::State& state) {
  std::array<uint8_t, 8> b;
  for (auto _ : state) {
    // The same 8 bytes that one draw above takes, so the difference between the two rows is the
    // cost of turning them into a number below 1448.
    randombytes_buf(b.data(), b.size());
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BmSodiumRandomBytes8);

// Two secure draws and a table lookup: once per frame sent.
void BmWeightedDistSample(benchmark::State& state) {
  std::array<uint8_t, 24> s;
  std::iota(s.begin(), s.end(), uint8_t{0});
  common::probdist::WeightedDist d(common::drbg::Seed(s), 0, 1448, common::probdist::Bias::kBiased);
  for (auto _ : state) benchmark::DoNotOptimize(d.Sample());
}
BENCHMARK(BmWeightedDistSample);

// A rebuild from a new seed over a frame-length range (the permutation covers
// the whole range).
void BmWeightedDistReset(benchmark::State& state) {
  std::array<uint8_t, 24> s;
  std::iota(s.begin(), s.end(), uint8_t{0});
  common::probdist::WeightedDist d(common::drbg::Seed(s), 0, 1448, common::probdist::Bias::kBiased);
  for (auto _ : state) {
    s[0]++;
    d.Reset(common::drbg::Seed(s));
  }
}
BENCHMARK(BmWeightedDistReset)->Unit(benchmark::kMicrosecond);

// One handshake MAC offered to a filter holding 10000 young entries.
void BmReplayFilterTestAndSet(benchmark::State& state) {
  // Three hours is far longer than the benchmark runs, so no entry gets old enough to expire
  // during it.
  auto f = std::move(*common::replayfilter::ReplayFilter::New(std::chrono::hours(3)));
  std::array<uint8_t, 16> mac{};
  uint64_t i = 0;
  auto next = [&] {
    ++i;
    // The counter fills the first 8 of the 16 bytes and the rest stay zero, which makes each MAC
    // distinct. The filling loop uses 1 to 10000 and the first timed offer carries 10001, so the
    // timed case is a new MAC, not a replay.
    std::memcpy(mac.data(), &i, sizeof i);
  };
  for (int k = 0; k < 10000; ++k) {
    next();
    f->TestAndSet(mac);
  }
  for (auto _ : state) {
    next();
    benchmark::DoNotOptimize(f->TestAndSet(mac));
  }
}
BENCHMARK(BmReplayFilterTestAndSet);

}  // namespace

namespace {

// libsodium's HMAC-SHA256 with the keyed state saved and copied back: the
// cheapest possible reset, with a portable SHA-256.
void BmSodiumHmacCopyResetUpdateFinal(benchmark::State& state) {
  std::array<uint8_t, 52> key{};
  std::array<uint8_t, 32> msg{}, out;
  crypto_auth_hmacsha256_state keyed, work;
  // Absorbs the key into the inner and outer hash states once. Copying the struct brings both
  // back, so an iteration hashes only the message and the inner digest.
  crypto_auth_hmacsha256_init(&keyed, key.data(), key.size());
  for (auto _ : state) {
    // Final() consumes the state it works on, so each iteration needs its own copy and the keyed
    // original stays untouched.
    work = keyed;
    crypto_auth_hmacsha256_update(&work, msg.data(), msg.size());
    crypto_auth_hmacsha256_final(&work, out.data());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BmSodiumHmacCopyResetUpdateFinal);

}  // namespace
