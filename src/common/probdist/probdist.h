// WeightedDist: a random distribution over a small set of integers in
// [min, max], whose shape (which integers, how likely each) follows
// deterministically from a Seed, so that two parties holding the same seed,
// bounds and bias build identical tables. Samples come from the secure
// random source through Vose's alias method: two draws, one comparison and
// at most two table lookups.
//
// Reset and Sample each hold the distribution's own mutex, so one task may
// reset it (a new seed from the peer) while another samples it; the new
// tables become visible as a whole.
//
// The tables never change once built, and distributions with the same seed,
// bounds and bias share one copy: a bridge's connections all shape with its
// one seed, and its clients all end up with it too, so thousands of
// connections hold one set of tables instead of one each.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/drbg/drbg.h"

namespace vp::common::probdist {

inline constexpr int64_t kMinValues = 1;
inline constexpr int64_t kMaxValues = 100;

// The weights of the tables: drawn at random, or biased towards a few
// values as the motley tables are.
enum class Bias { kNone, kBiased };

class WeightedDist {
 public:
  // The tables at one moment, for diagnostics and tests.
  struct Tables {
    std::vector<int64_t> values;  // offsets from min, in the order drawn
    std::vector<double> weights;  // raw, unnormalised
    std::vector<int64_t> alias;
    std::vector<double> prob;
  };

  // Requires min < max (a programming error otherwise: the program stops
  // with "wDist.Reset(): min >= max (min, max)"), then Reset(seed).
  WeightedDist(const drbg::Seed& seed, int64_t min, int64_t max, Bias bias);
  WeightedDist(const WeightedDist&) = delete;
  WeightedDist& operator=(const WeightedDist&) = delete;

  // Rebuilds the tables from `seed` alone; bounds and bias stay.
  void Reset(const drbg::Seed& seed);
  // A value in [min, max].
  int64_t Sample();
  // "[ " then "offset: weight " (six decimals) for every weight above 0.01,
  // then "]". Takes the lock: a read racing a Reset could otherwise see freed
  // tables.
  std::string String() const;

  // A copy of the tables, taken under the lock.
  Tables Snapshot();

 private:
  mutable std::mutex mu_;
  const int64_t min_value_;
  const int64_t max_value_;
  const bool biased_;
  std::shared_ptr<const Tables> t_;
};

}  // namespace vp::common::probdist
