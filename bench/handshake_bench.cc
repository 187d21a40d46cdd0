// Key work of the handshakes beside the primitives they are made of: the
// Curve25519 work against one X25519 scalar multiplication, UniformDH
// against one 1536-bit modular exponentiation. Read the results as ratios.
#include <benchmark/benchmark.h>

#include <array>

#include "common/csrand/csrand.h"
#include "common/ntor/ntor.h"
#include "common/uniformdh/uniformdh.h"
#include "core/hex.h"
#include "crypto/modexp.h"
#include "crypto/random.h"
#include "crypto/x25519.h"

namespace {

using namespace vp::common;

// Baseline: one variable-base X25519 multiplication.
void BmX25519ScalarMult(benchmark::State& state) {
  std::array<uint8_t, 32> k, point, out;
  vp::crypto::RandomBytes(k);
  point = vp::crypto::ScalarBaseMult(k);
  vp::crypto::RandomBytes(k);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vp::crypto::ScalarMult(out, k, point));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BmX25519ScalarMult);

void BmX25519ScalarBaseMult(benchmark::State& state) {
  std::array<uint8_t, 32> k;
  vp::crypto::RandomBytes(k);
  for (auto _ : state) benchmark::DoNotOptimize(vp::crypto::ScalarBaseMult(k));
}
BENCHMARK(BmX25519ScalarBaseMult);

void BmNewKeypairPlain(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ntor::NewKeypair(ntor::KeyEncoding::kPlain));
}
BENCHMARK(BmNewKeypairPlain);

// Includes the redraws of keys without a representative (two tries on average).
void BmNewKeypairElligator(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ntor::NewKeypair(ntor::KeyEncoding::kElligator));
}
BENCHMARK(BmNewKeypairElligator);

void BmRepresentativeToPublicKey(benchmark::State& state) {
  const ntor::Representative rep =
      *ntor::NewKeypair(ntor::KeyEncoding::kElligator)->Representative();
  for (auto _ : state) benchmark::DoNotOptimize(rep.ToPublic());
}
BENCHMARK(BmRepresentativeToPublicKey);

struct NtorParties {
  ntor::Keypair client = *ntor::NewKeypair(ntor::KeyEncoding::kElligator);
  ntor::Keypair server = *ntor::NewKeypair(ntor::KeyEncoding::kElligator);
  ntor::Keypair identity = *ntor::NewKeypair(ntor::KeyEncoding::kPlain);
  ntor::NodeId id;
};

void BmNtorServerHandshake(benchmark::State& state) {
  NtorParties p;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ntor::ServerHandshake(p.client.Public(), p.server, p.identity, p.id));
  }
}
BENCHMARK(BmNtorServerHandshake);

void BmNtorClientHandshake(benchmark::State& state) {
  NtorParties p;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ntor::ClientHandshake(p.client, p.server.Public(), p.identity.Public(), p.id));
  }
}
BENCHMARK(BmNtorClientHandshake);

// The server's whole key work for one connection: its ephemeral pair with a
// representative, the forward map of the client's representative and ntor.
void BmServerKeyWorkPerConnection(benchmark::State& state) {
  NtorParties p;
  const ntor::Representative client_rep = *p.client.Representative();
  for (auto _ : state) {
    const ntor::Keypair eph = *ntor::NewKeypair(ntor::KeyEncoding::kElligator);
    const ntor::PublicKey x = client_rep.ToPublic();
    benchmark::DoNotOptimize(ntor::ServerHandshake(x, eph, p.identity, p.id));
  }
}
BENCHMARK(BmServerKeyWorkPerConnection);

// The key expansion that follows, for 144 bytes of key material.
void BmNtorKdf144(benchmark::State& state) {
  ntor::KeySeed seed;
  vp::crypto::RandomBytes(seed.Bytes());
  for (auto _ : state) benchmark::DoNotOptimize(ntor::Kdf(seed, 144));
}
BENCHMARK(BmNtorKdf144);

// Baseline: one 1536-bit modular exponentiation with a full-size exponent.
void BmModExp1536(benchmark::State& state) {
  const vp::crypto::Modulus m(*vp::HexDecode(uniformdh::kModpGroupHex));
  uniformdh::Bytes192 base{}, exp, out;
  base[191] = 2;
  vp::crypto::RandomBytes(exp);
  for (auto _ : state) {
    m.Exp(out, base, exp);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BmModExp1536);

void BmUniformDhGenerateKey(benchmark::State& state) {
  const auto reader = csrand::Reader();
  for (auto _ : state) benchmark::DoNotOptimize(uniformdh::GenerateKey(reader));
}
BENCHMARK(BmUniformDhGenerateKey);

void BmUniformDhHandshake(benchmark::State& state) {
  const auto reader = csrand::Reader();
  const auto own = *uniformdh::GenerateKey(reader);
  uniformdh::PublicKey peer;
  (void)peer.SetBytes(*uniformdh::GenerateKey(reader)->Bytes());
  for (auto _ : state) benchmark::DoNotOptimize(uniformdh::Handshake(own, peer));
}
BENCHMARK(BmUniformDhHandshake);

}  // namespace
