/*
 * Expands printf-like verbs over a list of type-tagged arguments. FormatArgs scans the format once
 * from left to right and passes each argument to AsDefault, AsHex or TypeName, which choose the
 * text by the type held in the variant; for %q the default text then goes through Quote. The held
 * type decides the rendering more than the verb does, so a verb that does not suit its argument
 * still prints the default form.
 */
#include "core/format.h"

#include <charconv>
#include <cstdio>

namespace vp {

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // Bytes are read as unsigned: with a signed char, 0x80 and above would be negative and the shift
  // below would index kHex out of range.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Works on bytes, not characters, so a UTF-8 sequence is escaped byte by byte: c3 a9
        // becomes \xc3\xa9. DEL (0x7f) is escaped too.
        if (c < 0x20 || c >= 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Merges several lambdas into one callable, so that std::visit picks the overload matching the
// held type. The deduction guide lets the lambda types be inferred from the braces.
template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;

std::string AsDefault(const FmtArg& a) {
  // std::visit needs one return type from all the lambdas, hence std::string is spelled out where
  // a literal is returned.
  return std::visit(Overload{[](FmtArg::Nil) -> std::string { return "<nil>"; },
                             [](std::string_view s) { return std::string(s); },
                             [](int64_t i) { return std::to_string(i); },
                             [](uint64_t i) { return std::to_string(i); },
                             [](double d) {
                               char buf[64];
                               // %g keeps six significant digits: 1234567.0 prints as 1.23457e+06.
                               std::snprintf(buf, sizeof buf, "%g", d);
                               return std::string(buf);
                             },
                             [](bool b) { return std::string(b ? "true" : "false"); },
                             [](const Error* e) { return e->Message(); },
                             [](std::span<const uint8_t> b) {
                               // Decimal values separated by spaces: the bytes 01 02 ff give "[1 2
                               // 255]", and an empty span gives "[]".
                               std::string s = "[";
                               for (size_t i = 0; i < b.size(); i++) {
                                 if (i) s.push_back(' ');
                                 s += std::to_string(b[i]);
                               }
                               return s + "]";
                             }},
                    a.v);
}

// Integers print without padding (10 gives "a"), and negative ones as a sign and magnitude, so
// -255 gives "-ff". Strings and byte spans take two digits per byte ("hi" gives "6869"). Types
// with no hexadecimal form fall back to AsDefault.
std::string AsHex(const FmtArg& a) {
  char buf[32];
  if (auto* i = std::get_if<int64_t>(&a.v)) {
    if (*i < 0) {
      std::snprintf(buf, sizeof buf, "-%llx", static_cast<unsigned long long>(-*i));
    } else {
      std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(*i));
    }
    return buf;
  }
  if (auto* u = std::get_if<uint64_t>(&a.v)) {
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(*u));
    return buf;
  }
  if (auto* b = std::get_if<std::span<const uint8_t>>(&a.v)) return HexEncode(*b);
  if (auto* s = std::get_if<std::string_view>(&a.v)) {
    return HexEncode({reinterpret_cast<const uint8_t*>(s->data()), s->size()});
  }
  return AsDefault(a);
}

// Integers report "int" or "uint" whatever their declared width, because FmtArg has already
// widened them to 64 bits. An error reports the type name it carries.
std::string TypeName(const FmtArg& a) {
  return std::visit(Overload{[](FmtArg::Nil) -> std::string { return "<nil>"; },
                             [](std::string_view) -> std::string { return "string"; },
                             [](int64_t) -> std::string { return "int"; },
                             [](uint64_t) -> std::string { return "uint"; },
                             [](double) -> std::string { return "float64"; },
                             [](bool) -> std::string { return "bool"; },
                             [](const Error* e) { return e->Data().type_name; },
                             [](std::span<const uint8_t>) -> std::string { return "[]uint8"; }},
                    a.v);
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); i++) {
    char c = format[i];
    // A '%' in the last position has no verb and is copied as it stands; this test also keeps the
    // ++i below inside the format.
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // Too few arguments do not stop the scan: "%d left" with none gives "%!d(MISSING) left".
    // Surplus arguments are ignored.
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    // Only a real verb uses up an argument; "%%" has been dealt with above and takes none.
    const FmtArg& a = args[next++];
    switch (verb) {
      case 'q':
        if (auto* e = std::get_if<const Error*>(&a.v)) {
          out += Quote((*e)->Message());
        } else {
          out += Quote(AsDefault(a));
        }
        break;
      case 'x':
        out += AsHex(a);
        break;
      case 'T':
        out += TypeName(a);
        break;
      default:
        out += AsDefault(a);
        break;  // %s, %d, %v
    }
  }
  return out;
}

}  // namespace vp
