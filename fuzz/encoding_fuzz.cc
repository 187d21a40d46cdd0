// Base32 (ticket files) and hexadecimal (keys and seeds in the state file
// and the server options): decoding any text, and the round trips both ways.
#include <cctype>
#include <string>

#include "core/base32.h"
#include "core/format.h"
#include "core/hex.h"
#include "fuzz/fuzz_input.h"

namespace {

using vp::fuzz::AsText;

void CheckBase32(std::span<const uint8_t> raw) {
  auto text = vp::Base32Encode(raw);
  FUZZ_CHECK(text.size() % 8 == 0 && text.size() == (raw.size() + 4) / 5 * 8);
  auto back = vp::Base32Decode(text);
  FUZZ_CHECK(back && std::equal(back->begin(), back->end(), raw.begin(), raw.end()));

  if (auto d = vp::Base32Decode(AsText(raw))) {
    FUZZ_CHECK(raw.size() % 8 == 0);
    FUZZ_CHECK(d->size() <= raw.size() / 8 * 5);
    auto again = vp::Base32Decode(vp::Base32Encode(*d));
    FUZZ_CHECK(again && *again == *d);
  } else {
    FUZZ_CHECK(d.error().Message().starts_with("illegal base32 data at input byte "));
  }
}

void CheckHex(std::span<const uint8_t> raw) {
  auto text = vp::HexEncode(raw);
  FUZZ_CHECK(text.size() == 2 * raw.size());
  auto back = vp::HexDecode(text);
  FUZZ_CHECK(back && std::equal(back->begin(), back->end(), raw.begin(), raw.end()));

  auto d = vp::HexDecode(AsText(raw));
  if (!d) {
    FUZZ_CHECK(raw.size() % 2 == 1 || d.error().Message().starts_with("hex: invalid byte: "));
    return;
  }
  FUZZ_CHECK(d->size() * 2 == raw.size());
  // Either letter case is read; the encoder writes lower case.
  std::string lower(AsText(raw));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  FUZZ_CHECK(vp::HexEncode(*d) == lower);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckBase32({data, size});
  CheckHex({data, size});
  return 0;
}
