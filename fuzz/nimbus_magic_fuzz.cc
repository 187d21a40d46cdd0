// nimbus's search for the peer's magic value behind the handshake padding,
// over the bytes as they arrive in reads of any size.
//
// The search finds the first copy of the magic, takes exactly padding and
// magic, refuses padding longer than the handshake allows, stops asking for
// more once a whole search chunk has come without the magic, and decides
// the same way however the bytes were split.
//
// Input: magic (32), where to plant a copy of it (2; past the end plants
// none), read size (2), then the bytes received.
#include <algorithm>
#include <optional>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "transports/nimbus/magic.h"

namespace {

namespace nimbus = vp::transports::nimbus;

std::optional<size_t> FirstCopy(std::span<const uint8_t> buf, const nimbus::Magic& magic) {
  for (size_t i = 0; i + magic.size() <= buf.size(); ++i) {
    if (std::equal(magic.begin(), magic.end(), buf.begin() + i)) return i;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vp::fuzz::FuzzInput in(data, size);
  nimbus::Magic magic{};
  auto m = in.Bytes(nimbus::kMagicLen);
  std::copy(m.begin(), m.end(), magic.begin());
  const size_t plant_at = in.U16();
  const size_t read_size = 1 + in.U16() % 4096;
  auto rest = in.Rest();
  std::vector<uint8_t> buf(rest.begin(), rest.end());
  if (plant_at <= buf.size()) buf.insert(buf.begin() + plant_at, magic.begin(), magic.end());

  // What the whole buffer must give.
  auto whole = nimbus::FindMagic(buf, magic);
  auto first = FirstCopy(buf, magic);
  if (first && *first <= nimbus::kMaxPadding) {
    FUZZ_CHECK(whole.IsDone() && whole.Value() == *first &&
               whole.Consumed() == *first + nimbus::kMagicLen);
  } else if (first || buf.size() >= nimbus::kMaxSearchChunk) {
    FUZZ_CHECK(whole.Failed());
  } else {
    FUZZ_CHECK(whole.NeedsMore());
  }

  // Read by read, as the connection does: the first answer that is not
  // "more" is the one the whole buffer gives when it first became possible.
  // At most 64 searches of the growing buffer, so that one-byte reads do
  // not spend the run on repeating the same search.
  const size_t step = std::max(read_size, buf.size() / 64);
  for (size_t have = 0; have < buf.size();) {
    have = std::min(buf.size(), have + step);
    auto part = nimbus::FindMagic(std::span(buf).first(have), magic);
    if (part.NeedsMore()) continue;
    // A failure on a prefix: nothing that came later could have helped.
    FUZZ_CHECK(part.IsDone() == whole.IsDone() && part.Failed() == whole.Failed());
    if (part.IsDone()) FUZZ_CHECK(part.Value() == whole.Value() && part.Consumed() <= have);
    break;
  }
  return 0;
}
