/*
 * Hashes each string under the filter's random key, then asks whether that digest is already held.
 * Both TestAndSet forms hash before taking mu_, since Digest reads only constant members, and then
 * share TestAndSetLocked. A digest belongs in both the map and the list, so insertion and removal
 * touch the two together.
 */
#include "common/replayfilter/replayfilter.h"

#include <array>

#include "common/csrand/csrand.h"

namespace vp::common::replayfilter {

namespace {

uint64_t BeWord(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

Result<std::unique_ptr<ReplayFilter>> ReplayFilter::New(std::chrono::nanoseconds ttl, NowFunc now) {
  std::array<uint8_t, 16> key;
  csrand::Bytes(key);
  return std::unique_ptr<ReplayFilter>(
      new ReplayFilter(BeWord(key.data()), BeWord(key.data() + 8), ttl, std::move(now)));
}

uint64_t ReplayFilter::Digest(std::span<const uint8_t> buf) const {
  return crypto::SipHash24Sum(k0_, k1_, buf);
}

bool ReplayFilter::TestAndSet(Clock::time_point now, std::span<const uint8_t> buf) {
  const uint64_t digest = Digest(buf);  // outside the lock
  std::lock_guard lock(mu_);
  return TestAndSetLocked(now, digest);
}

bool ReplayFilter::TestAndSet(std::span<const uint8_t> buf) {
  const uint64_t digest = Digest(buf);
  std::lock_guard lock(mu_);
  return TestAndSetLocked(now_(), digest);
}

bool ReplayFilter::TestAndSetLocked(Clock::time_point now, uint64_t digest) {
  // Must precede the lookup, so an expired digest counts as new, and a full filter drops to 102399
  // entries before one is added.
  CompactFilter(now);
  if (filter_.contains(digest)) return true;
  fifo_.push_back(Entry{digest, now});
  filter_.emplace(digest, std::prev(fifo_.end()));
  return false;
}

size_t ReplayFilter::Size() {
  std::lock_guard lock(mu_);
  return fifo_.size();
}

void ReplayFilter::CompactFilter(Clock::time_point now) {
  while (!fifo_.empty()) {
    const Entry& e = fifo_.front();
    // A ttl of zero or less skips the age test, so every call empties the filter.
    if (fifo_.size() < kMaxEntries && ttl_ > std::chrono::nanoseconds::zero()) {
      const auto delta_t = now - e.first_seen;
      if (delta_t < Clock::duration::zero()) {
        // The clock went backwards: nothing remembered can be aged any more.
        filter_.clear();
        fifo_.clear();
        return;
      }
      // The front is the oldest, so the first young entry ends the sweep. With a ttl of 10 s, an
      // entry from second 5 goes at second 15.
      if (delta_t < ttl_) return;
    }
    // Erase before the pop: e refers to the front node.
    filter_.erase(e.digest);
    fifo_.pop_front();
  }
}

}  // namespace vp::common::replayfilter
