// ReplayFilter remembers, for a limited time, which byte strings it has been
// shown, so a server can refuse a handshake message recorded and sent again.
// It keeps only a keyed 64-bit SipHash-2-4 digest per string, in a map for
// lookup and a first-in-first-out list for expiry, and never more than
// kMaxEntries of them.
//
// Times are readings of a monotonic clock, so a change of the wall clock does
// not shift expiry. Safe for concurrent use: a string offered by two callers
// at once through TestAndSet(buf) is accepted by exactly one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "core/error.h"
#include "crypto/siphash.h"

namespace vp::common::replayfilter {

inline constexpr size_t kMaxEntries = 100 * 1024;

class ReplayFilter {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  // A filter with a fresh random key; fails only if the random source does.
  // `now` is the clock TestAndSet(buf) reads (tests pass their own).
  static Result<std::unique_ptr<ReplayFilter>> New(std::chrono::nanoseconds ttl,
                                                   NowFunc now = Clock::now);

  // TestAndSet at the filter's clock, read under the lock. Prefer this form
  // with concurrent callers: a time read before the lock may be older than
  // an entry another caller has just added, which would look like a clock
  // gone backwards and empty the filter.
  bool TestAndSet(std::span<const uint8_t> buf);

  // True if a string with the same digest is remembered (a replay; the old
  // entry is left as it was). Otherwise records `buf` as first seen at `now`
  // and returns false. Entries at least ttl old are forgotten first, and a
  // full filter forgets its oldest entry whatever its age; a `now` earlier
  // than the oldest entry (a clock gone backwards) forgets everything.
  bool TestAndSet(Clock::time_point now, std::span<const uint8_t> buf);

  // The keyed digest under which `buf` is remembered.
  uint64_t Digest(std::span<const uint8_t> buf) const;
  // Number of remembered strings.
  size_t Size();

 private:
  struct Entry {
    uint64_t digest;
    Clock::time_point first_seen;
  };

  ReplayFilter(uint64_t k0, uint64_t k1, std::chrono::nanoseconds ttl, NowFunc now)
      : k0_(k0), k1_(k1), ttl_(ttl), now_(std::move(now)) {}
  bool TestAndSetLocked(Clock::time_point now, uint64_t digest);
  void CompactFilter(Clock::time_point now);

  std::mutex mu_;
  std::unordered_map<uint64_t, std::list<Entry>::iterator> filter_;
  std::list<Entry> fifo_;
  const uint64_t k0_, k1_;
  const std::chrono::nanoseconds ttl_;
  const NowFunc now_;
};

}  // namespace vp::common::replayfilter
