#include "pt/config.h"

#include <algorithm>
#include <set>
#include <type_traits>

#include "core/format.h"
#include "net/address.h"
#include "net/conn.h"
#include "pt/detail.h"

namespace vp::pt {

namespace asio = boost::asio;

namespace {

// The failure of a set-up step: the status line is written and the error
// carries the whole line, which is what the fatal write prints.
Error EnvError(StatusWriter& out, const std::string& msg) {
  PtEnvError(out, msg);
  // PtEnvError's own result lacks the keyword, so the error is built anew here. It keeps msg as
  // given, while the written line has had its unprintable line-breaking bytes replaced.
  return Error("ENV-ERROR " + msg);
}

// Reads entries of the form "name-address", in the order given. options must already be parsed,
// since each method's options are copied into its entry here.
Result<std::vector<BindAddress>> GetServerBindaddrs(
    const Env& env, StatusWriter& out, const std::map<std::string, vp::Args>& options) {
  auto bindaddr = GetenvRequired(env, out, "TOR_PT_SERVER_BINDADDR");
  if (!bindaddr) return Fail(bindaddr.error());
  std::vector<BindAddress> result;
  std::set<std::string> seen;
  for (const auto& entry : SplitCommas(*bindaddr)) {
    // The first dash ends the name, so a method name cannot contain one: "x-y-..." is method "x"
    // with an address starting at "y".
    size_t dash = entry.find('-');
    if (dash == std::string::npos) {
      return Fail(
          EnvError(out, Sprintf("TOR_PT_SERVER_BINDADDR: %q: doesn't contain \"-\"", entry)));
    }
    std::string name = entry.substr(0, dash);
    // Names are the key for options and for the filter below, so a second entry of the same name
    // fails the whole set-up.
    if (seen.contains(name)) {
      return Fail(EnvError(
          out, Sprintf("TOR_PT_SERVER_BINDADDR: %q: duplicate method name %q", entry, name)));
    }
    seen.insert(name);
    auto addr = detail::ResolveAddr(std::string_view(entry).substr(dash + 1));
    if (!addr) {
      return Fail(EnvError(out, Sprintf("TOR_PT_SERVER_BINDADDR: %q: %s", entry, addr.error())));
    }
    std::optional<vp::Args> opts;
    // A method with no options keeps nullopt, which differs from an Args that is present but
    // empty.
    if (auto it = options.find(name); it != options.end()) opts = it->second;
    result.push_back(BindAddress{std::move(name), *addr, std::move(opts)});
  }

  auto transports = GetenvRequired(env, out, "TOR_PT_SERVER_TRANSPORTS");
  if (!transports) return Fail(transports.error());
  std::set<std::string> wanted;
  for (auto& t : SplitCommas(*transports)) wanted.insert(std::move(t));
  // Filtering comes last, so a malformed or duplicate entry fails even if its method is not
  // wanted. A wanted name without a bind address adds nothing, and the result may be empty.
  std::erase_if(result, [&](const BindAddress& b) { return !wanted.contains(b.method_name); });
  return result;
}

}  // namespace

Result<void> PtCheckManagedTransportVersion(const Env& env, StatusWriter& out) {
  auto ver = GetenvRequired(env, out, "TOR_PT_MANAGED_TRANSPORT_VER");
  if (!ver) return Fail(ver.error());
  // One exact "1" anywhere in the list is enough: "2,1" is accepted, while " 1" is not, because
  // the pieces are compared untrimmed.
  for (const auto& v : SplitCommas(*ver)) {
    if (v == "1") {
      out.WriteLine("VERSION", {"1"});
      return {};
    }
  }
  out.WriteLine("VERSION-ERROR", {"no-version"});
  return Fail("VERSION-ERROR no-version");
}

// Tor checks OutboundBindAddressPT before it hands the address on, and the
// variables are optional: a value we cannot use costs the operator only the
// choice of source address, so it is reported and the client still starts.
template <typename Address>
std::optional<Address> OutboundBindAddress(const Env& env, StatusWriter& out, const char* name,
                                           const char* family) {
  auto raw = env.Get(name);
  // Unset or empty is the normal case and gives no warning.
  if (!raw) return std::nullopt;
  std::string text = *raw;
  // make_address takes the bare literal, so surrounding brackets are removed first; the warning
  // below still quotes the value as it was set.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(text, ec);
  // The parsed family has to match the template argument, so an IPv4 address in the V6 variable is
  // ignored like an unreadable one.
  if (!ec && ((addr.is_v4() && std::is_same_v<Address, boost::asio::ip::address_v4>) ||
              (addr.is_v6() && std::is_same_v<Address, boost::asio::ip::address_v6>))) {
    // The branch must be chosen at compile time: the other return yields an address type that does
    // not convert to this optional, and a plain if would not compile.
    if constexpr (std::is_same_v<Address, boost::asio::ip::address_v4>) {
      return addr.to_v4();
    } else {
      return addr.to_v6();
    }
  }
  out.WriteLog(LogSeverity::kWarning,
               Sprintf("ignoring %s %q: not an %s address; connections start from the address "
                       "the system picks",
                       name, *raw, family));
  return std::nullopt;
}

Result<ClientConfig> GetClientConfig(const Env& env, StatusWriter& out) {
  if (auto v = PtCheckManagedTransportVersion(env, out); !v) return Fail(v.error());
  auto transports = GetenvRequired(env, out, "TOR_PT_CLIENT_TRANSPORTS");
  if (!transports) return Fail(transports.error());
  if (auto proxy = env.Get("TOR_PT_PROXY")) {
    // This has to come before PtGetProxy. A value without a scheme ends here and Tor gets no
    // PROXY-ERROR line, whereas one with a path passes this check and is refused there with that
    // line.
    if (auto r = detail::CheckProxyForm(*proxy); !r) return Fail(r.error());
  }
  ClientConfig cfg{SplitCommas(*transports), std::nullopt};
  auto proxy = PtGetProxy(env, out);
  if (!proxy) return Fail(proxy.error());
  cfg.proxy = std::move(*proxy);
  // Reached after the proxy has passed its checks; with no proxy configured, no PROXY line is
  // written.
  if (cfg.proxy) PtProxyDone(out);
  cfg.outbound_v4 = OutboundBindAddress<boost::asio::ip::address_v4>(
      env, out, "TOR_PT_OUTBOUND_BIND_ADDRESS_V4", "IPv4");
  cfg.outbound_v6 = OutboundBindAddress<boost::asio::ip::address_v6>(
      env, out, "TOR_PT_OUTBOUND_BIND_ADDRESS_V6", "IPv6");
  return cfg;
}

Result<ServerConfig> GetServerConfig(const Env& env, StatusWriter& out) {
  if (auto v = PtCheckManagedTransportVersion(env, out); !v) return Fail(v.error());
  std::map<std::string, vp::Args> options;
  if (auto raw = env.Get("TOR_PT_SERVER_TRANSPORT_OPTIONS")) {
    auto parsed = detail::ParseServerTransportOptions(*raw);
    if (!parsed) {
      return Fail(
          EnvError(out, Sprintf("TOR_PT_SERVER_TRANSPORT_OPTIONS: %q: %s", *raw, parsed.error())));
    }
    options = std::move(*parsed);
  }
  ServerConfig cfg;
  auto binds = GetServerBindaddrs(env, out, options);
  if (!binds) return Fail(binds.error());
  cfg.bind_addrs = std::move(*binds);

  if (auto orport = env.Get("TOR_PT_ORPORT")) {
    auto a = detail::ResolveAddr(*orport);
    if (!a)
      return Fail(
          EnvError(out, Sprintf("cannot resolve TOR_PT_ORPORT %q: %s", *orport, a.error())));
    cfg.or_addr = *a;
  }
  // Read ahead of the extended port, which cannot be used without it. On its own, a missing cookie
  // path is no error and leaves the string empty.
  cfg.auth_cookie_path = env.Get("TOR_PT_AUTH_COOKIE_FILE").value_or("");
  if (auto ext = env.Get("TOR_PT_EXTENDED_SERVER_PORT")) {
    if (cfg.auth_cookie_path.empty()) {
      return Fail(EnvError(
          out,
          "need TOR_PT_AUTH_COOKIE_FILE environment variable with TOR_PT_EXTENDED_SERVER_PORT"));
    }
    auto a = detail::ResolveAddr(*ext);
    if (!a) {
      return Fail(EnvError(
          out, Sprintf("cannot resolve TOR_PT_EXTENDED_SERVER_PORT %q: %s", *ext, a.error())));
    }
    cfg.extended_or_addr = *a;
  }
  // Either port is enough and both may be set; with neither there is nowhere to pass the traffic
  // on to.
  if (!cfg.or_addr && !cfg.extended_or_addr) {
    return Fail(
        EnvError(out, "need TOR_PT_ORPORT or TOR_PT_EXTENDED_SERVER_PORT environment variable"));
  }
  return cfg;
}

namespace detail {

Result<asio::ip::tcp::endpoint> ResolveAddr(std::string_view addr_str) {
  // Tor has been known to write IPv6 addresses without brackets.
  auto ep = net::ParseIpPort(addr_str,
                             {.bracketless_ipv6 = true, .max_port_digits = std::string_view::npos});
  if (ep) return *ep;
  const net::IpPortError& e = ep.error();
  switch (e.fault) {
    case net::IpPortFault::kSplit:
      return Fail(*e.split);
    case net::IpPortFault::kNoHost:
      return Fail(Sprintf("address string %q lacks a host part", addr_str));
    case net::IpPortFault::kNoPort:
      return Fail(Sprintf("address string %q lacks a port part", addr_str));
    case net::IpPortFault::kNotIp:
      return Fail(Sprintf("not an IP string: %q", e.host));
    case net::IpPortFault::kPortSyntax:
      return Fail(Sprintf("parsing %q: invalid syntax", e.port));
    // An out-of-range port leaves the switch for the final return, which also gives the function a
    // result after the last case.
    case net::IpPortFault::kPortRange:
      break;
  }
  return Fail(Sprintf("parsing %q: value out of range", e.port));
}

}  // namespace detail

}  // namespace vp::pt
