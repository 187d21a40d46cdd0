#include "core/base64.h"

#include <sodium.h>

#include <optional>

#include "core/format.h"

namespace vp {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int ValueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// libsodium takes no null pointers, which empty spans and vectors may hold.
std::string Encode(std::span<const uint8_t> data, int variant) {
  if (data.empty()) return {};
  std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
  out.pop_back();  // the terminating NUL
  return out;
}

// Where a text the decoder refused first breaks the grammar; none when it
// keeps it (which leaves non-zero bits below the last byte). Runs only on
// the way to an error, so it need not be constant-time.
std::optional<size_t> FirstFault(std::string_view s) {
  for (size_t i = 0; i < s.size(); i += 4) {
    if (s.size() - i < 4) {
      // A short final group: where the first missing character would be.
      for (size_t j = i; j < s.size(); ++j) {
        if (ValueOf(s[j]) < 0) return j;
      }
      return s.size();
    }
    for (size_t j = 0; j < 4; ++j) {
      const char c = s[i + j];
      if (c == '=') {
        // Padding may only fill the last one or two places of the last group.
        if (j < 2) return i + j;
        if (j == 2 && s[i + 3] != '=') return i + 3;
        if (i + 4 != s.size()) return i + 4;
        return std::nullopt;
      }
      if (ValueOf(c) < 0) return i + j;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data) {
  return Encode(data, sodium_base64_VARIANT_ORIGINAL);
}

std::string Base64EncodeUnpadded(std::span<const uint8_t> data) {
  return Encode(data, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  auto decode = [](std::string_view t) -> std::optional<std::vector<uint8_t>> {
    if (t.empty()) return std::vector<uint8_t>();
    // Shorter than a group: nothing to decode into, and wrong anyway.
    if (t.size() < 4) return std::nullopt;
    std::vector<uint8_t> out(t.size() / 4 * 3);
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), t.data(), t.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != t.data() + t.size()) {
      return std::nullopt;
    }
    out.resize(len);
    return out;
  };
  if (auto out = decode(text)) return std::move(*out);
  if (auto at = FirstFault(text)) return Fail(Sprintf("illegal base64 data at input byte %d", *at));
  // Well formed, but with bits set below the last byte, which libsodium
  // refuses and the format has always let pass: clear them and decode again.
  const size_t pad = text.ends_with("==") ? 2 : 1;
  std::string canonical(text);
  char& last = canonical[canonical.size() - pad - 1];
  last = kAlphabet[ValueOf(last) & (pad == 2 ? 0x30 : 0x3c)];
  if (auto out = decode(canonical)) return std::move(*out);
  return Fail(Sprintf("illegal base64 data at input byte %d", text.size()));
}

}  // namespace vp
