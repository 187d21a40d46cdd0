// Both ends must build bit-identical tables, so the floating-point steps
// below must round exactly as written: no fused multiply-add.
#pragma GCC optimize("fp-contract=off")

#include "common/probdist/probdist.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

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

WeightedDist::Tables BuildTables(const drbg::Seed& seed, int64_t min_value, int64_t max_value,
                                 bool biased) {
  drbg::HashDrbg rng(seed);
  WeightedDist::Tables t;

  const int64_t n_values = max_value - min_value + 1;
  std::vector<int64_t> perm = csrand::Perm(rng, n_values);
  const int64_t c = std::clamp(n_values, kMinValues, kMaxValues);
  const int64_t k = csrand::Intn(rng, c) + 1;
  t.values.assign(perm.begin(), perm.begin() + k);

  t.weights.resize(static_cast<size_t>(k));
  if (biased) {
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
  return t;
}

// The tables of every distribution alive in the process, by what they
// follow from. An entry lives as long as some distribution holds its tables;
// expired entries are swept once the map has doubled since the last sweep.
class TableCache {
 public:
  std::shared_ptr<const WeightedDist::Tables> Get(const drbg::Seed& seed, int64_t min_value,
                                                  int64_t max_value, bool biased) {
    const Key key{seed.Bytes(), min_value, max_value, biased};
    {
      std::lock_guard lock(mu_);
      if (auto it = map_.find(key); it != map_.end()) {
        if (auto t = it->second.lock()) return t;
      }
    }
    // Not make_shared: an expired entry must not keep the tables' memory.
    std::shared_ptr<const WeightedDist::Tables> t(
        new WeightedDist::Tables(BuildTables(seed, min_value, max_value, biased)));
    std::lock_guard lock(mu_);
    // Another task may have built the same tables meanwhile; they are equal.
    map_[key] = t;
    if (map_.size() > sweep_at_) {
      std::erase_if(map_, [](const auto& e) { return e.second.expired(); });
      sweep_at_ = 2 * map_.size() + 64;
    }
    return t;
  }

 private:
  using Key = std::tuple<std::array<uint8_t, drbg::kSeedLength>, int64_t, int64_t, bool>;

  std::mutex mu_;
  std::map<Key, std::weak_ptr<const WeightedDist::Tables>> map_;
  size_t sweep_at_ = 64;
};

TableCache& SharedTables() {
  // Never destroyed: distributions may outlive static destruction.
  static TableCache* cache = new TableCache;
  return *cache;
}

}  // namespace

WeightedDist::WeightedDist(const drbg::Seed& seed, int64_t min, int64_t max, Bias bias)
    : min_value_(min), max_value_(max), biased_(bias == Bias::kBiased) {
  if (max <= min) Panic(Sprintf("wDist.Reset(): min >= max (%d, %d)", min, max));
  Reset(seed);
}

void WeightedDist::Reset(const drbg::Seed& seed) {
  // Looked up or built aside and installed in one step under the lock:
  // Sample sees the old tables or the new ones, never a mixture, and is not
  // held up meanwhile.
  auto t = SharedTables().Get(seed, min_value_, max_value_, biased_);
  std::lock_guard lock(mu_);
  t_ = std::move(t);
}

int64_t WeightedDist::Sample() {
  csrand::CsRandSource src;
  std::lock_guard lock(mu_);
  const Tables& t = *t_;
  const auto i = static_cast<size_t>(csrand::Intn(src, static_cast<int64_t>(t.values.size())));
  const double f = csrand::Float64(src);
  const size_t idx = f <= t.prob[i] ? i : static_cast<size_t>(t.alias[i]);
  return min_value_ + t.values[idx];
}

std::string WeightedDist::String() const {
  std::lock_guard lock(mu_);
  const Tables& t = *t_;
  std::string s = "[ ";
  for (size_t i = 0; i < t.values.size(); ++i) {
    if (t.weights[i] > 0.01) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%lld: %f ", static_cast<long long>(t.values[i]),
                    t.weights[i]);
      s += buf;
    }
  }
  s += "]";
  return s;
}

WeightedDist::Tables WeightedDist::Snapshot() {
  std::lock_guard lock(mu_);
  return *t_;
}

}  // namespace vp::common::probdist
