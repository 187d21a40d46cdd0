/*
 * Turns text such as a:k=v;b:x=y into a map from name to arguments in one pass from left to right.
 * ParseServerTransportOptions scans each item three times with IndexUnescaped, each time with
 * fewer stop bytes, so a value may hold ':' and '=' unescaped. The first malformed item fails the
 * whole text.
 */
#include "pt/server_options.h"

#include <string>
#include <utility>

#include "core/format.h"

namespace vp::pt::detail {

namespace {

// Scans up to the first unescaped byte of `term`; returns its offset and
// the text before it with escapes removed.
Result<std::pair<size_t, std::string>> IndexUnescaped(std::string_view s, std::string_view term) {
  // The offset counts raw bytes, backslashes included: a\:b:k=v with stop byte ':' gives offset 4
  // and the text a:b. Without a stop byte the offset is s.size(), which callers must test before
  // indexing.
  std::string unesc;
  size_t i = 0;
  for (; i < s.size(); i++) {
    char b = s[i];
    if (term.find(b) != std::string_view::npos) break;
    if (b == '\\') {
      if (++i >= s.size()) return Fail(Sprintf("nothing following final escape in %q", s));
      b = s[i];
    }
    unesc.push_back(b);
  }
  return std::pair{i, std::move(unesc)};
}

}  // namespace

Result<std::map<std::string, vp::Args>> ParseServerTransportOptions(std::string_view s) {
  std::map<std::string, vp::Args> opts;
  if (s.empty()) return opts;
  size_t i = 0;
  for (;;) {
    const size_t begin = i;
    auto name = IndexUnescaped(s.substr(i), ":=;");
    if (!name) return Fail(name.error());
    i += name->first;
    if (i >= s.size() || s[i] != ':') {
      return Fail(Sprintf("no colon in %q", s.substr(begin, i - begin)));
    }
    i++;
    auto key = IndexUnescaped(s.substr(i), "=;");
    if (!key) return Fail(key.error());
    i += key->first;
    if (i >= s.size() || s[i] != '=') {
      return Fail(Sprintf("no equals sign in %q", s.substr(begin, i - begin)));
    }
    i++;
    auto value = IndexUnescaped(s.substr(i), ";");
    if (!value) return Fail(value.error());
    i += value->first;
    if (name->second.empty()) {
      return Fail(Sprintf("empty method name in %q", s.substr(begin, i - begin)));
    }
    if (key->second.empty()) return Fail(Sprintf("empty key in %q", s.substr(begin, i - begin)));
    opts[name->second].Add(key->second, value->second);
    if (i >= s.size()) break;
    // Another item must follow: a:k=v; fails with "no colon", because the next scan finds an empty
    // name.
    i++;  // the ';'
  }
  return opts;
}

}  // namespace vp::pt::detail
