#include "pt/proxy_uri.h"

#include <boost/url/parse.hpp>
#include <cctype>

#include "core/format.h"
#include "net/address.h"
#include "pt/detail.h"

namespace vp::pt {

namespace asio = boost::asio;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, so each char goes through unsigned
  // char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

namespace detail {

Result<void> CheckProxyForm(const std::string& value) {
  // An empty value counts as no proxy and passes.
  if (value.empty()) return {};
  auto r = boost::urls::parse_uri_reference(value);
  if (!r) return Fail(r.error().message());
  const auto& u = *r;
  if (!u.has_scheme() || u.scheme().empty()) return Fail("missing scheme");
  if (!u.has_authority() || u.encoded_host_and_port().empty()) return Fail("missing authority");
  auto hp = net::SplitHostPort(u.encoded_host_and_port());
  if (!hp) return Fail(hp.error());
  if (hp->first.empty()) return Fail("missing host");
  if (hp->second.empty()) return Fail("missing port");
  return {};
}

Result<asio::ip::tcp::endpoint> ResolveAddrStr(const std::string& addr_str) {
  auto ep = net::ParseIpPort(addr_str);
  if (ep) return *ep;
  const net::IpPortError& e = ep.error();
  switch (e.fault) {
    case net::IpPortFault::kSplit:
      return Fail(*e.split);
    case net::IpPortFault::kNoHost:
      return Fail(Error::InvalidAddr(Sprintf("address string %q lacks a host part", addr_str)));
    case net::IpPortFault::kNoPort:
      return Fail(Error::InvalidAddr(Sprintf("address string %q lacks a port part", addr_str)));
    case net::IpPortFault::kNotIp:
      return Fail(Error::InvalidAddr(Sprintf("not an IP string: %q", e.host)));
    // Bad digits and an out-of-range port share one text here, unlike in ResolveAddr.
    default:
      return Fail(Error::InvalidAddr(Sprintf("not a Port string: %q", e.port)));
  }
}

}  // namespace detail

Result<ProxyUri> ParseProxyUri(const std::string& value) {
  auto r = boost::urls::parse_uri_reference(value);
  if (!r) return Fail(Sprintf("failed to parse proxy config: %s", r.error().message()));
  const auto& u = *r;
  if (!u.has_scheme() || u.scheme().empty()) return Fail("proxy URI is relative, must be absolute");
  if (!u.encoded_path().empty()) return Fail("proxy URI has a path defined");
  if (!u.encoded_query().empty()) return Fail("proxy URI has a query defined");
  if (!u.encoded_fragment().empty()) return Fail("proxy URI has a fragment defined");

  ProxyUri p;
  p.raw = value;
  p.scheme = Lower(u.scheme());
  p.has_user = u.has_userinfo();
  if (p.has_user) {
    p.username = u.user();
    p.has_password = u.has_password();
    p.password = u.password();
  }
  p.host_port = u.encoded_host_and_port();

  if (p.scheme == "http") {
    // Any user information is sent as Basic credentials.
  } else if (p.scheme == "socks5") {
    if (p.has_user) {
      if (p.username.empty() || p.username.size() > 255) {
        return Fail("proxy URI specified a invalid SOCKS5 username");
      }
      if (!p.has_password || p.password.empty() || p.password.size() > 255) {
        return Fail("proxy URI specified a invalid SOCKS5 password");
      }
    }
  } else if (p.scheme == "socks4a") {
    if (p.has_user && p.has_password) return Fail("proxy URI specified SOCKS4a and a password");
  } else {
    return Fail(Sprintf("proxy URI has invalid scheme: %s", p.scheme));
  }

  if (auto ep = detail::ResolveAddrStr(p.host_port); !ep) {
    return Fail(Sprintf("proxy URI has invalid host: %s", ep.error().Message()));
  }
  return p;
}

Result<std::optional<ProxyUri>> PtGetProxy(const Env& env, StatusWriter& out) {
  auto v = env.Get("TOR_PT_PROXY");
  if (!v) return std::optional<ProxyUri>{};
  auto p = ParseProxyUri(*v);
  if (!p) return Fail(PtProxyError(out, p.error().Message()));
  return std::optional<ProxyUri>(std::move(*p));
}

void PtProxyDone(StatusWriter& out) {
  out.WriteLine("PROXY", {"DONE"});
}

Error PtProxyError(StatusWriter& out, const std::string& msg) {
  out.WriteLine("PROXY-ERROR", {msg});
  return Error(msg);
}

}  // namespace vp::pt
