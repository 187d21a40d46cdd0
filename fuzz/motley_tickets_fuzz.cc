// The motley ticket file as it may be found in the state directory after a
// crash, a full disk or a hand edit. Loading must either fail with the
// store's own message and leave the file as it was, or give a store that
// writes itself back in a form that loads to the same store again.
#include <string>

#include "fuzz/fuzz_input.h"
#include "transports/motley/ticket_store.h"

namespace {

namespace motley = vp::transports::motley;

// A fixed "now", so that which tickets have expired depends on the input only.
constexpr int64_t kNow = 1'700'000'000;

std::string Rewritten(motley::TicketStore& store) {
  // No other thread has the store, so its lock is not needed here.
  auto r = store.Serialize();
  FUZZ_CHECK(r.has_value());
  return vp::fuzz::ReadWhole(store.FilePath());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = vp::fuzz::ScratchDir();
  const std::string path = dir + "/" + motley::kTicketFileName;
  vp::fuzz::WriteWhole(path, {data, size});

  auto clock = [] { return kNow; };
  auto store = motley::TicketStore::Load(dir, clock);
  if (!store) {
    const std::string prefix = "failed to load ticket store '" + path + "': '";
    FUZZ_CHECK(store.error().Message().starts_with(prefix));
    FUZZ_CHECK(vp::fuzz::ReadWhole(path) == vp::fuzz::AsText({data, size}));
    return 0;
  }
  const std::string first = Rewritten(**store);
  auto again = motley::TicketStore::Load(dir, clock);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(Rewritten(**again) == first);
  return 0;
}
