#include "core/hex.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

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

void HexEncodeTo(std::span<char> out, std::span<const uint8_t> b) {
  if (out.size() < 2 * b.size()) std::abort();
  // Arithmetic rather than a table, so no memory access depends on a digit.
  auto digit = [](unsigned v) { return static_cast<char>(87U + v + (((v - 10U) >> 8) & ~38U)); };
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = digit(b[i] >> 4);
    out[2 * i + 1] = digit(b[i] & 15U);
  }
}

Result<size_t> HexDecodeTo(std::span<uint8_t> out, std::string_view text) {
  if (text.size() % 2 != 0) return Fail(kErrHexLength);
  if (text.empty()) return size_t{0};
  if (out.size() < text.size() / 2) return Fail(kErrHexLength);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end) == 0 &&
      end == text.data() + text.size()) {
    return len;
  }
  // Only on the way to an error: find the character to name.
  for (char c : text) {
    if (!IsHexDigit(c)) return Fail(InvalidByte(c));
  }
  return Fail(kErrHexLength);
}

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 2);
  auto n = HexDecodeTo(out, text);
  if (!n) return Fail(n.error());
  out.resize(*n);
  return out;
}

}  // namespace vp
