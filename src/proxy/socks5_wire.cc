#include "proxy/socks5_wire.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>

#include "core/format.h"
#include "net/address.h"

namespace vp::proxy {

namespace asio = boost::asio;
namespace wire = socks5server;

namespace socks5 {

std::vector<uint8_t> Greeting(const std::optional<Socks5Auth>& auth) {
  if (auth) return {wire::kVersion, 2, wire::kAuthNoneRequired, wire::kAuthUsernamePassword};
  return {wire::kVersion, 1, wire::kAuthNoneRequired};
}

std::vector<uint8_t> UserPassRequest(const Socks5Auth& auth) {
  std::vector<uint8_t> req;
  req.reserve(3 + auth.username.size() + auth.password.size());
  req.push_back(wire::kAuthRfc1929Ver);
  req.push_back(static_cast<uint8_t>(auth.username.size()));
  req.insert(req.end(), auth.username.begin(), auth.username.end());
  req.push_back(static_cast<uint8_t>(auth.password.size()));
  req.insert(req.end(), auth.password.begin(), auth.password.end());
  return req;
}

Result<std::vector<uint8_t>> ConnectRequest(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  const auto& [host, portStr] = *hp;
  auto parsed = net::ParsePortDigits(portStr);
  if (!parsed || *parsed > 65535) return Fail(Error::Addr("invalid port", addr));
  const uint32_t port = *parsed;

  // The address part first, then the request is sized once and filled in
  // place. Growing it piece by piece from a three-byte start (push_back, then
  // a range insert after a reallocation) is what g++ 12 at -O3 misreads as a
  // write past the end of the buffer.
  uint8_t atyp = wire::kAtypDomainName;
  std::array<uint8_t, 16> ip_bytes{};
  size_t ip_len = 0;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec && ip.is_v4()) {
    atyp = wire::kAtypIpv4;
    auto b = ip.to_v4().to_bytes();
    ip_len = std::copy(b.begin(), b.end(), ip_bytes.begin()) - ip_bytes.begin();
  } else if (!ec && ip.to_v6().is_v4_mapped()) {
    atyp = wire::kAtypIpv4;
    auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_bytes();
    ip_len = std::copy(b.begin(), b.end(), ip_bytes.begin()) - ip_bytes.begin();
  } else if (!ec && ip.to_v6().scope_id() == 0) {
    atyp = wire::kAtypIpv6;
    auto b = ip.to_v6().to_bytes();
    ip_len = std::copy(b.begin(), b.end(), ip_bytes.begin()) - ip_bytes.begin();
  } else if (host.empty() || host.size() > 255) {
    return Fail(Error::Addr("invalid host name", addr));
  }

  const size_t addr_len = atyp == wire::kAtypDomainName ? 1 + host.size() : ip_len;
  std::vector<uint8_t> req(4 + addr_len + 2);
  req[0] = wire::kVersion;
  req[1] = wire::kCmdConnect;
  req[2] = wire::kRsv;
  req[3] = atyp;
  uint8_t* out = req.data() + 4;
  if (atyp == wire::kAtypDomainName) {
    *out++ = static_cast<uint8_t>(host.size());
    out = std::copy(host.begin(), host.end(), out);
  } else {
    out = std::copy_n(ip_bytes.begin(), ip_len, out);
  }
  out[0] = static_cast<uint8_t>(port >> 8);
  out[1] = static_cast<uint8_t>(port);
  return req;
}

std::string ReplyText(uint8_t rep) {
  switch (rep) {
    case wire::kReplyGeneralFailure:
      return "general SOCKS server failure";
    case wire::kReplyConnectionNotAllowed:
      return "connection not allowed by ruleset";
    case wire::kReplyNetworkUnreachable:
      return "network unreachable";
    case wire::kReplyHostUnreachable:
      return "host unreachable";
    case wire::kReplyConnectionRefused:
      return "connection refused";
    case wire::kReplyTtlExpired:
      return "TTL expired";
    case wire::kReplyCommandNotSupported:
      return "command not supported";
    case wire::kReplyAddressNotSupported:
      return "address type not supported";
    default:
      // A code outside the list keeps its number, so the error Dial builds from this text still
      // identifies it.
      return Sprintf("unknown error %d", static_cast<int>(rep));
  }
}

}  // namespace socks5

}  // namespace vp::proxy
