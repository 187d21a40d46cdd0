// printf-like formatting of the program's fixed messages.
//
// Verbs: %s (string, or an error's message), %d (decimal integer), %v (a
// value in its default form; an absent error prints as <nil>), %q (a string
// in double quotes with backslash escapes), %T (a value's type name), %x
// (lower-case hexadecimal of an integer or of bytes) and %% (a percent sign).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/hex.h"

namespace vp {

struct FmtArg {
  struct Nil {};
  std::variant<Nil, std::string_view, int64_t, uint64_t, double, bool, const Error*,
               std::span<const uint8_t>>
      v;

  FmtArg(std::string_view s) : v(s) {}
  FmtArg(const std::string& s) : v(std::string_view(s)) {}
  FmtArg(const char* s) : v(std::string_view(s)) {}
  FmtArg(bool b) : v(b) {}
  FmtArg(double d) : v(d) {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) FmtArg(I i) {
    if constexpr (std::is_signed_v<I>) {
      v = static_cast<int64_t>(i);
    } else {
      v = static_cast<uint64_t>(i);
    }
  }
  FmtArg(const Error& e) : v(&e) {}
  FmtArg(const std::optional<Error>& e) {
    if (e) {
      v = &*e;
    } else {
      v = Nil{};
    }
  }
  FmtArg(std::nullptr_t) : v(Nil{}) {}
  FmtArg(std::span<const uint8_t> b) : v(b) {}
  FmtArg(const std::vector<uint8_t>& b) : v(std::span<const uint8_t>(b)) {}
};

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args);

template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(nullptr)};
  return FormatArgs(format, std::span<const FmtArg>(list, sizeof...(A)));
}

// An error whose message is formatted.
template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  return Error(Sprintf(format, args...));
}

// Double-quoted with backslash escapes, as %q prints it.
std::string Quote(std::string_view s);

}  // namespace vp
