#include "net/address.h"

#include <algorithm>

namespace vp::net {

using asio::ip::tcp;

std::string EndpointString(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  // Built by appending: `"[" + std::string(...)` inserts at the front of a
  // temporary, which g++ 12 at -O3 misreads as an overlapping copy.
  const std::string host = addr.to_string();
  const std::string port = std::to_string(ep.port());
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (addr.is_v6()) return out.append("[").append(host).append("]:").append(port);
  return out.append(host).append(":").append(port);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  const std::string whole(hp);
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return Fail(Error::Addr("missing port in address", whole));
  std::string_view host = hp.substr(0, colon);
  std::string_view port = hp.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return Fail(Error::Addr("missing ']' in address", whole));
    if (end != host.size() - 1) {
      return Fail(Error::Addr(
          end + 1 == host.size() ? "missing port in address" : "unexpected ']' in address", whole));
    }
    host = host.substr(1, end - 1);
  } else {
    // The cut was made at the last colon, so "::1:80" arrives here as host "::1"; the colon left
    // in it shows that brackets were needed.
    if (host.find(':') != std::string_view::npos) {
      return Fail(Error::Addr("too many colons in address", whole));
    }
    if (host.find_first_of("[]") != std::string_view::npos) {
      return Fail(Error::Addr("unexpected '[' in address", whole));
    }
  }
  if (port.find_first_of("[]") != std::string_view::npos) {
    return Fail(Error::Addr("unexpected ']' in address", whole));
  }
  return std::pair{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    return out.append("[").append(host).append("]:").append(port);
  }
  return out.append(host).append(":").append(port);
}

std::optional<uint32_t> ParsePortDigits(std::string_view s, size_t max_digits) {
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  uint32_t port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Clamping after each digit keeps the product within 32 bits however large max_digits is: the
    // largest intermediate is 65536 * 10 + 9. "70000" reaches 7000, then 70000, and is held at
    // 65536.
    port = std::min<uint32_t>(port * 10 + static_cast<uint32_t>(c - '0'), 65536);
  }
  return port;
}

std::optional<asio::ip::address> ParseIp(const std::string& host, Zone zone) {
  if (zone == Zone::kRefused && host.find('%') != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return ip;
}

std::expected<tcp::endpoint, IpPortError> ParseIpPort(std::string_view text,
                                                      const IpPortForm& form) {
  auto fault = [](IpPortFault f, std::string host = {}, std::string port = {}) {
    return std::unexpected(IpPortError{f, std::nullopt, std::move(host), std::move(port)});
  };
  auto hp = SplitHostPort(text);
  if (!hp && form.bracketless_ipv6 && std::count(text.begin(), text.end(), ':') >= 2) {
    const size_t last = text.rfind(':');
    // Built by appending, as above.
    std::string bracketed;
    bracketed.reserve(text.size() + 2);
    bracketed.append("[").append(text.substr(0, last)).append("]").append(text.substr(last));
    hp = SplitHostPort(bracketed);
  }
  if (!hp) return std::unexpected(IpPortError{IpPortFault::kSplit, hp.error(), {}, {}});
  auto& [host, port] = *hp;
  if (host.empty()) return fault(IpPortFault::kNoHost, host, port);
  if (port.empty()) return fault(IpPortFault::kNoPort, host, port);
  auto ip = ParseIp(host, form.zone);
  if (!ip) return fault(IpPortFault::kNotIp, host, port);
  if (port.find_first_not_of("0123456789") != std::string::npos ||
      port.size() > form.max_port_digits) {
    return fault(IpPortFault::kPortSyntax, host, port);
  }
  auto value = ParsePortDigits(port, form.max_port_digits);
  if (!value || *value > 65535) return fault(IpPortFault::kPortRange, host, port);
  return tcp::endpoint(*ip, static_cast<uint16_t>(*value));
}

Result<tcp::endpoint> ParseEndpoint(std::string_view hostport) {
  auto ep = ParseIpPort(hostport, {.zone = Zone::kAllowed});
  if (ep) return *ep;
  const IpPortError& e = ep.error();
  switch (e.fault) {
    case IpPortFault::kSplit:
      return Fail(*e.split);
    case IpPortFault::kNoHost:
    case IpPortFault::kNotIp:
      return Fail(Error::Addr("invalid IP address", e.host));
    case IpPortFault::kNoPort:
      // The host is judged first here.
      if (!ParseIp(e.host, Zone::kAllowed)) return Fail(Error::Addr("invalid IP address", e.host));
      break;
    default:
      break;
  }
  return Fail(Error::Addr("invalid port", std::string(hostport)));
}

}  // namespace vp::net
