// Whether secret-dependent code takes secret-dependent time, tested the
// dudect way: two classes of secret input, drawn in random order, the time
// of each call measured on one pinned CPU, and Welch's t-test between the
// classes, over all measurements and over the faster fractions of them
// (cropped at a set of percentiles, which removes the interrupts and
// preemptions of a shared machine). |t| above 4.5 says the classes differ.
//
//   vesperproxy_bench --benchmark_filter=TimingLeak
//   VP_DUDECT_RUNS=1000000 vesperproxy_bench --benchmark_filter=TimingLeak/Mark
//
// The counters: t (the largest |t| over the crops) and runs. Each target
// sits beside a control that is known to leak (std::search, which stops at
// the mark; OpenSSL's exponentiation over an exponent's own words, which
// is shorter with leading zeros), to show that the test sees a leak when
// there is one. Not run in CI: it takes minutes and wants a quiet CPU.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "common/uniformdh/uniformdh.h"
#include "core/hex.h"
#include "crypto/ct.h"
#include "crypto/modexp.h"
#include "crypto/random.h"
#include "transports/vesper/handshake_ntor.h"

namespace {

using namespace vp;
using Clock = std::chrono::steady_clock;

size_t Runs(size_t fallback) {
  if (const char* v = std::getenv("VP_DUDECT_RUNS")) {
    const long n = std::strtol(v, nullptr, 10);
    if (n > 100) return static_cast<size_t>(n);
  }
  return fallback;
}

void PinToOneCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
    return;
  }
}

struct Welch {
  double n = 0, mean = 0, m2 = 0;
  void Add(double x) {
    n += 1;
    const double d = x - mean;
    mean += d / n;
    m2 += d * (x - mean);
  }
  double Var() const { return n > 1 ? m2 / (n - 1) : 0; }
};

double T(const Welch& a, const Welch& b) {
  const double se = std::sqrt(a.Var() / a.n + b.Var() / b.n);
  return se > 0 ? (a.mean - b.mean) / se : 0;
}

// Measures `run(class)` `runs` times with the classes in random order
// (`prepare(class)` sets up the input outside the timed part) and returns
// the largest |t| over the whole set and its crops.
double Dudect(size_t runs, const std::function<void(int)>& prepare,
              const std::function<void(int)>& run) {
  PinToOneCpu();
  std::mt19937_64 rng(std::random_device{}());
  std::vector<int> cls(runs);
  std::vector<double> ns(runs);
  for (size_t i = 0; i < runs; ++i) {
    cls[i] = static_cast<int>(rng() & 1);
    prepare(cls[i]);
    const auto t0 = Clock::now();
    run(cls[i]);
    const auto t1 = Clock::now();
    ns[i] = std::chrono::duration<double, std::nano>(t1 - t0).count();
  }
  // The first tenth warms caches and clocks; it is left out.
  const size_t from = runs / 10;
  std::vector<double> sorted(ns.begin() + static_cast<ptrdiff_t>(from), ns.end());
  std::sort(sorted.begin(), sorted.end());
  double worst = 0;
  for (double pct : {1.0, 0.99, 0.95, 0.9, 0.75, 0.5, 0.25}) {
    const double cut =
        sorted[std::min(sorted.size() - 1, static_cast<size_t>(pct * sorted.size()))];
    Welch w[2];
    for (size_t i = from; i < runs; ++i) {
      if (pct == 1.0 || ns[i] <= cut) w[cls[i]].Add(ns[i]);
    }
    if (w[0].n > 10 && w[1].n > 10) worst = std::max(worst, std::abs(T(w[0], w[1])));
  }
  return worst;
}

void Report(benchmark::State& state, size_t runs, double t) {
  state.counters["t"] = t;
  state.counters["runs"] = static_cast<double>(runs);
  state.SetLabel(t < 4.5 ? "no leak seen" : "LEAKS");
}

// ---- the client's mark search over a whole 8 KB answer ----

// Class 0: the mark right after the answer's fixed part; class 1: anywhere
// in the window, at random. The window's length is the same for both.
struct MarkInput {
  std::vector<uint8_t> buf = std::vector<uint8_t>(transports::vesper::kMaxHandshakeLength);
  std::array<uint8_t, 16> mark{};
  std::mt19937_64 rng{std::random_device{}()};

  MarkInput() { crypto::RandomBytes(mark); }
  void Prepare(int cls) {
    crypto::RandomBytes(buf);
    constexpr size_t start = 64, last = transports::vesper::kMaxHandshakeLength - 32;
    const size_t at = cls == 0 ? start : start + rng() % (last - start + 1);
    std::copy(mark.begin(), mark.end(), buf.begin() + static_cast<ptrdiff_t>(at));
  }
};

void BmTimingLeakMarkSearch(benchmark::State& state) {
  const size_t runs = Runs(200000);
  MarkInput in;
  double t = 0;
  for (auto _ : state) {
    t = Dudect(
        runs, [&](int c) { in.Prepare(c); },
        [&](int) {
          benchmark::DoNotOptimize(transports::vesper::FindMarkMac(
              in.mark, in.buf, 64, in.buf.size(), transports::vesper::MarkAt::kFirst));
        });
  }
  Report(state, runs, t);
}
BENCHMARK(BmTimingLeakMarkSearch)
    ->Name("TimingLeak/MarkSearch")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The control: the search as it was, stopping at the first match.
void BmTimingLeakMarkSearchStdSearch(benchmark::State& state) {
  const size_t runs = Runs(200000);
  MarkInput in;
  double t = 0;
  for (auto _ : state) {
    t = Dudect(
        runs, [&](int c) { in.Prepare(c); },
        [&](int) {
          benchmark::DoNotOptimize(
              std::search(in.buf.begin() + 64, in.buf.end(), in.mark.begin(), in.mark.end()));
        });
  }
  Report(state, runs, t);
}
BENCHMARK(BmTimingLeakMarkSearchStdSearch)
    ->Name("TimingLeak/MarkSearchControlStdSearch")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// ---- UniformDH ----

// Class 0: an exponent whose top 8 bytes are zero (one 64-bit word fewer);
// class 1: a random one. The peer's value is random for both.
struct DhInput {
  std::vector<uint8_t> base = std::vector<uint8_t>(192), exp = std::vector<uint8_t>(192),
                       out = std::vector<uint8_t>(192);
  void Prepare(int cls) {
    crypto::RandomBytes(base);
    crypto::RandomBytes(exp);
    exp.back() &= 0xfe;
    if (cls == 0) std::fill(exp.begin(), exp.begin() + 8, 0);
  }
};

std::vector<uint8_t> Prime() {
  return *HexDecode(common::uniformdh::kModpGroupHex);
}

void DhLeak(benchmark::State& state, crypto::ExponentWidth width) {
  const size_t runs = Runs(20000);
  const crypto::Modulus m(Prime(), width);
  DhInput in;
  double t = 0;
  for (auto _ : state) {
    t = Dudect(
        runs, [&](int c) { in.Prepare(c); }, [&](int) { m.Exp(in.out, in.base, in.exp); });
  }
  Report(state, runs, t);
}

// What UniformDH runs: the exponent widened to a fixed word count.
void BmTimingLeakUniformDh(benchmark::State& state) {
  DhLeak(state, crypto::ExponentWidth::kFixedForPrime);
}
BENCHMARK(BmTimingLeakUniformDh)
    ->Name("TimingLeak/UniformDh")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The control: OpenSSL's constant-time ladder over the exponent as given.
void BmTimingLeakUniformDhAsGiven(benchmark::State& state) {
  DhLeak(state, crypto::ExponentWidth::kAsGiven);
}
BENCHMARK(BmTimingLeakUniformDhAsGiven)
    ->Name("TimingLeak/UniformDhControlExponentAsGiven")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The whole shared-secret computation, through the module's interface:
// class 0 keys have an exponent with a zero top word.
void BmTimingLeakUniformDhHandshake(benchmark::State& state) {
  const size_t runs = Runs(20000);
  std::vector<common::uniformdh::PrivateKey> keys;
  for (int c = 0; c < 2; ++c) {
    std::vector<uint8_t> raw(192);
    crypto::RandomBytes(raw);
    if (c == 0) std::fill(raw.begin(), raw.begin() + 8, 0);
    keys.push_back(std::move(*common::uniformdh::GenerateKey(raw)));
  }
  common::uniformdh::PublicKey peer;
  std::vector<uint8_t> y(192);
  double t = 0;
  for (auto _ : state) {
    t = Dudect(
        runs,
        [&](int) {
          crypto::RandomBytes(y);
          y[0] &= 0x7f;
          (void)peer.SetBytes(y);
        },
        [&](int c) {
          benchmark::DoNotOptimize(
              common::uniformdh::Handshake(keys[static_cast<size_t>(c)], peer));
        });
  }
  Report(state, runs, t);
}
BENCHMARK(BmTimingLeakUniformDhHandshake)
    ->Name("TimingLeak/UniformDhHandshake")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
