#include "core/hex.h"

#include <cstdio>

namespace vp {

const Error ErrHexLength("hex: odd length hex string");

namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error invalidByte(char c) {
  char buf[64];
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) {
    std::snprintf(buf, sizeof buf, "hex: invalid byte: U+%04X '%c'", u, c);
  } else {
    std::snprintf(buf, sizeof buf, "hex: invalid byte: U+%04X", u);
  }
  return Error(buf);
}

}  // namespace

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Fail(ErrHexLength);
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    if (hi < 0) return Fail(invalidByte(text[2 * i]));
    int lo = nibble(text[2 * i + 1]);
    if (lo < 0) return Fail(invalidByte(text[2 * i + 1]));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace vp
