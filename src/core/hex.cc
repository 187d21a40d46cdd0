#include "core/hex.h"

#include <sodium.h>

#include <cstdio>

namespace vp {

const Error kErrHexLength("hex: odd length hex string");

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Error InvalidByte(char c) {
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

// libsodium takes no null pointers, which empty spans and vectors may hold.
std::string HexEncode(std::span<const uint8_t> b) {
  if (b.empty()) return {};
  std::string out(b.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), b.data(), b.size());
  out.pop_back();  // the terminating NUL
  return out;
}

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Fail(kErrHexLength);
  if (text.empty()) return std::vector<uint8_t>();
  std::vector<uint8_t> out(text.size() / 2);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end) == 0 &&
      end == text.data() + text.size()) {
    out.resize(len);
    return out;
  }
  // Only on the way to an error: find the character to name.
  for (char c : text) {
    if (!IsHexDigit(c)) return Fail(InvalidByte(c));
  }
  return Fail(kErrHexLength);
}

}  // namespace vp
