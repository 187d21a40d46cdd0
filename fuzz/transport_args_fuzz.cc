// The transport arguments: the client's, packed by Tor into the SOCKS5
// credentials (key=value;key=value), and the server's from
// TOR_PT_SERVER_TRANSPORT_OPTIONS (name:key=value;...), both with '\'
// escapes; and the SMETHOD ARGS encoding of server arguments.
//
// Whatever parses must be written back, escaped, to text that parses to the
// same arguments.
#include <algorithm>
#include <map>
#include <string>

#include "core/args.h"
#include "fuzz/fuzz_input.h"
#include "pt/pt.h"
#include "pt/server_options.h"
#include "socks5server/wire.h"

namespace {

using vp::Args;

std::string Escaped(const std::string& s, std::string_view specials) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || specials.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string ClientText(const Args& args) {
  std::string out;
  for (const auto& [key, values] : args.Map()) {
    for (const auto& v : values) {
      if (!out.empty()) out.push_back(';');
      out += Escaped(key, ";=") + "=" + Escaped(v, ";=");
    }
  }
  return out;
}

std::string ServerText(const std::map<std::string, Args>& opts) {
  std::string out;
  for (const auto& [name, args] : opts) {
    for (const auto& [key, values] : args.Map()) {
      for (const auto& v : values) {
        if (!out.empty()) out.push_back(';');
        out += Escaped(name, ":=;") + ":" + Escaped(key, ":=;") + "=" + Escaped(v, ":=;");
      }
    }
  }
  return out;
}

// Reads SMETHOD ARGS back the way Tor does: ',' between pairs, '=' after
// the key, '\' before a literal byte.
Args FromSmethodArgs(const std::string& s) {
  Args args;
  std::string key, cur;
  bool in_value = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      FUZZ_CHECK(i + 1 < s.size());
      cur.push_back(s[++i]);
    } else if (c == '=' && !in_value) {
      key = std::move(cur);
      cur.clear();
      in_value = true;
    } else if (c == ',') {
      FUZZ_CHECK(in_value);
      args.Add(key, cur);
      cur.clear();
      in_value = false;
    } else {
      FUZZ_CHECK(c != '=');  // a literal '=' in a value is escaped
      cur.push_back(c);
    }
  }
  if (!s.empty()) {
    FUZZ_CHECK(in_value);
    args.Add(key, cur);
  }
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = vp::fuzz::AsText({data, size});

  if (auto args = vp::socks5server::ParseClientParameters(text)) {
    auto again = vp::socks5server::ParseClientParameters(ClientText(*args));
    FUZZ_CHECK(again && *again == *args);
    FUZZ_CHECK(FromSmethodArgs(vp::pt::EncodeSmethodArgs(*args)) == *args);
  }

  if (auto opts = vp::pt::detail::ParseServerTransportOptions(text)) {
    for (const auto& [name, args] : *opts) {
      FUZZ_CHECK(!name.empty() && !args.Empty());
      for (const auto& [key, values] : args.Map()) FUZZ_CHECK(!key.empty() && !values.empty());
    }
    auto again = vp::pt::detail::ParseServerTransportOptions(ServerText(*opts));
    FUZZ_CHECK(again && *again == *opts);
  }

  // TOR_PT_* lists: as many items as commas plus one, joined back unchanged.
  auto items = vp::pt::SplitCommas(std::string(text));
  FUZZ_CHECK(items.size() == static_cast<size_t>(std::count(text.begin(), text.end(), ',')) + 1);
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) joined += (i ? "," : "") + items[i];
  FUZZ_CHECK(joined == text);
  return 0;
}
