// TOR_PT_PROXY as Tor hands it over: the form check made while the client
// environment is read, and the full validation behind PROXY DONE or
// PROXY-ERROR.
//
// An accepted URI names a scheme we dial, a numeric IP:port and credentials
// the scheme can carry; a refusal becomes exactly one plain status line, so
// nothing in the URI can end the line early or add one of its own.
#include <string>

#include "fuzz/fuzz_input.h"
#include "net/address.h"
#include "pt/detail.h"
#include "pt/proxy_uri.h"
#include "pt/pt.h"

namespace {

namespace pt = vp::pt;

void CheckOneStatusLine(const std::string& line) {
  FUZZ_CHECK(!line.empty() && line.back() == '\n');
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    FUZZ_CHECK(c != '\n' && c != '\r' && c != 0 && c < 0x80);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(vp::fuzz::AsText({data, size}));

  auto form = pt::detail::CheckProxyForm(value);
  auto uri = pt::ParseProxyUri(value);
  if (!uri) {
    FUZZ_CHECK(!uri.error().Message().empty());
    CheckOneStatusLine(pt::FormatLine("PROXY-ERROR", {uri.error().Message()}));
    return 0;
  }

  // What is accepted in full passes the earlier, looser check too.
  FUZZ_CHECK(form.has_value());
  FUZZ_CHECK(uri->raw == value);
  FUZZ_CHECK(uri->scheme == "http" || uri->scheme == "socks5" || uri->scheme == "socks4a");
  FUZZ_CHECK(pt::detail::ResolveAddrStr(uri->host_port).has_value());
  FUZZ_CHECK(vp::net::ParseIpPort(uri->host_port).has_value());
  if (uri->scheme == "socks5" && uri->has_user) {
    FUZZ_CHECK(!uri->username.empty() && uri->username.size() <= 255);
    FUZZ_CHECK(uri->has_password && !uri->password.empty() && uri->password.size() <= 255);
  }
  if (uri->scheme == "socks4a") FUZZ_CHECK(!(uri->has_user && uri->has_password));

  auto again = pt::ParseProxyUri(value);
  FUZZ_CHECK(again && again->host_port == uri->host_port && again->username == uri->username &&
             again->password == uri->password);
  return 0;
}
