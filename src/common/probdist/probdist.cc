// Both ends must build bit-identical tables, so the floating-point steps
// below must round exactly as written: no fused multiply-add.
#pragma GCC optimize("fp-contract=off")

#include "common/probdist/probdist.h"

#include <algorithm>
#include <cstdio>
#include <deque>

#include "common/csrand/csrand.h"
#include "core/format.h"

namespace vp::common::probdist {

namespace {

// Vose's alias method over the raw weights.
void GenTables(WeightedDist::Tables& t) {
  const size_t k = t.weights.size();
  double sum = 0.0;
  for (double w : t.weights) sum += w;
  std::vector<double> scaled(k);
  for (size_t i = 0; i < k; ++i) scaled[i] = (t.weights[i] * static_cast<double>(k)) / sum;

  std::deque<size_t> small, large;
  for (size_t i = 0; i < k; ++i) (scaled[i] < 1.0 ? small : large).push_back(i);

  t.prob.assign(k, 0.0);
  t.alias.assign(k, 0);
  while (!small.empty() && !large.empty()) {
    size_t l = small.front();
    small.pop_front();
    size_t g = large.front();
    large.pop_front();
    t.prob[l] = scaled[l];
    t.alias[l] = static_cast<int64_t>(g);
    scaled[g] = (scaled[g] + scaled[l]) - 1.0;
    (scaled[g] < 1.0 ? small : large).push_back(g);
  }
  // Whatever is left is full; entries left in small got there only by
  // rounding error.
  for (size_t g : large) t.prob[g] = 1.0;
  for (size_t l : small) t.prob[l] = 1.0;
}

}  // namespace

WeightedDist::WeightedDist(const drbg::Seed& seed, int64_t min, int64_t max, bool biased)
    : minValue_(min), maxValue_(max), biased_(biased) {
  if (max <= min) Panic(Sprintf("wDist.Reset(): min >= max (%d, %d)", min, max));
  Reset(seed);
}

void WeightedDist::Reset(const drbg::Seed& seed) {
  // Built aside and installed in one step under the lock: Sample sees the old
  // tables or the new ones, never a mixture, and is not held up meanwhile.
  drbg::HashDrbg rng(seed);
  Tables t;

  const int64_t n_values = maxValue_ - minValue_ + 1;
  std::vector<int64_t> perm = csrand::Perm(rng, n_values);
  const int64_t c = std::clamp(n_values, minValues, maxValues);
  const int64_t k = csrand::Intn(rng, c) + 1;
  t.values.assign(perm.begin(), perm.begin() + k);

  t.weights.resize(static_cast<size_t>(k));
  if (biased_) {
    // Each weight takes a random share of the mass the earlier ones left.
    double culm_prob = 0.0;
    for (auto& w : t.weights) {
      double p = (1.0 - culm_prob) * csrand::Float64(rng);
      w = p;
      culm_prob = culm_prob + p;
    }
  } else {
    for (auto& w : t.weights) w = csrand::Float64(rng);
  }
  GenTables(t);

  std::lock_guard lock(mu_);
  t_ = std::move(t);
}

int64_t WeightedDist::Sample() {
  csrand::CsRandSource src;
  std::lock_guard lock(mu_);
  const auto i = static_cast<size_t>(csrand::Intn(src, static_cast<int64_t>(t_.values.size())));
  const double f = csrand::Float64(src);
  const size_t idx = f <= t_.prob[i] ? i : static_cast<size_t>(t_.alias[i]);
  return minValue_ + t_.values[idx];
}

std::string WeightedDist::String() const {
  std::lock_guard lock(mu_);
  std::string s = "[ ";
  for (size_t i = 0; i < t_.values.size(); ++i) {
    if (t_.weights[i] > 0.01) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%lld: %f ", static_cast<long long>(t_.values[i]),
                    t_.weights[i]);
      s += buf;
    }
  }
  s += "]";
  return s;
}

WeightedDist::Tables WeightedDist::Snapshot() {
  std::lock_guard lock(mu_);
  return t_;
}

}  // namespace vp::common::probdist
