#include "core/base32.h"

#include <array>

#include "core/format.h"

namespace vp {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kPad = '=';

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 32; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

Error Corrupt(size_t at) {
  return Errorf("illegal base32 data at input byte %d", at);
}

// Bytes a final group yields for a given count of data characters; zero
// marks counts no encoder produces (1, 3 and 6 leave bits without a byte).
constexpr int kBytesForChars[9] = {0, 0, 1, 0, 2, 3, 0, 4, 5};

}  // namespace

std::string Base32Encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  for (size_t i = 0; i < data.size(); i += 5) {
    const size_t n = std::min<size_t>(5, data.size() - i);
    uint64_t block = 0;
    for (size_t j = 0; j < 5; ++j) block = (block << 8) | (j < n ? data[i + j] : 0);
    // 8 bits per byte give ceil(8n/5) significant characters.
    const size_t chars = (n * 8 + 4) / 5;
    for (size_t j = 0; j < 8; ++j) {
      out.push_back(j < chars ? kAlphabet[(block >> (35 - 5 * j)) & 31] : kPad);
    }
  }
  return out;
}

Result<std::vector<uint8_t>> Base32Decode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 8 * 5);
  for (size_t group = 0; group < text.size(); group += 8) {
    if (text.size() - group < 8) return Fail(Corrupt(group));
    uint64_t block = 0;
    size_t chars = 8;
    for (size_t j = 0; j < 8; ++j) {
      const char c = text[group + j];
      if (c == kPad) {
        if (j < chars) chars = j;
        block <<= 5;
        continue;
      }
      const int v = kDecode[static_cast<uint8_t>(c)];
      // Data after padding is as bad as a character outside the alphabet.
      if (v < 0 || j > chars) return Fail(Corrupt(group + j));
      block = (block << 5) | static_cast<uint64_t>(v);
    }
    if (chars < 8) {
      if (group + 8 != text.size()) return Fail(Corrupt(group + 8));
      if (kBytesForChars[chars] == 0) return Fail(Corrupt(group + chars));
    }
    const int bytes = chars == 8 ? 5 : kBytesForChars[chars];
    for (int j = 0; j < bytes; ++j) out.push_back(static_cast<uint8_t>(block >> (32 - 8 * j)));
  }
  return out;
}

}  // namespace vp
