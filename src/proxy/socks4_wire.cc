#include "proxy/socks4_wire.h"

#include <boost/asio/ip/address.hpp>

#include "core/format.h"
#include "net/address.h"

namespace vp::proxy {

namespace asio = boost::asio;

Result<std::vector<uint8_t>> Socks4Request(const std::string& network, const std::string& addr,
                                           const std::string& username) {
  if (network != "tcp" && network != "tcp4") return Fail("invalid network type");
  auto hp = net::SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  const auto& [host, portStr] = *hp;

  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  // Host names end here too, since make_address parses numeric addresses only and looks nothing
  // up.
  if (ec) return Fail("failed to parse destination IP");
  asio::ip::address_v4 ip4;
  if (ip.is_v4()) {
    ip4 = ip.to_v4();
  } else if (ip.to_v6().is_v4_mapped()) {
    ip4 = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  } else {
    return Fail("destination address is not IPv4");
  }

  auto parsed = net::ParsePortDigits(portStr);
  if (!parsed) return Fail(Errorf("strconv.ParseUint: parsing %q: invalid syntax", portStr));
  const uint32_t port = *parsed;
  // Checked before the port is cut into two bytes; 65536 would otherwise go out as port 0.
  if (port > 65535) {
    return Fail(Errorf("strconv.ParseUint: parsing %q: value out of range", portStr));
  }

  // The USERID ends at the first NUL: one inside the name would end the
  // request early and the proxy would take the rest for tunnel data.
  if (username.find('\0') != std::string::npos) return Fail("SOCKS4 username contains a NUL byte");

  std::vector<uint8_t> req;
  // Nine fixed bytes: version, command, two of port, four of address and the closing NUL.
  req.reserve(9 + username.size());
  req.push_back(kSocks4Version);
  req.push_back(kSocks4CommandConnect);
  // High byte first: port 443 is 0x01BB and goes out as 0x01, 0xBB.
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port));
  auto b = ip4.to_bytes();
  req.insert(req.end(), b.begin(), b.end());
  req.insert(req.end(), username.begin(), username.end());
  req.push_back(kSocks4Null);
  return req;
}

Result<void> Socks4CheckReply(const uint8_t (&reply)[8]) {
  if (reply[0] != kSocks4ReplyVersion) return Fail("proxy returned invalid SOCKS4 version");
  std::string text;
  switch (reply[1]) {
    case kSocks4Granted:
      return {};
    case kSocks4Rejected:
      text = "request rejected or failed";
      break;
    case kSocks4RejectedIdentdFailed:
      text = "request rejected because SOCKS server cannot connect to identd on the client";
      break;
    case kSocks4RejectedIdentdMismatch:
      text = "request rejected because the client program and identd report different user-ids";
      break;
    default:
      text = Sprintf("unknown failure code %x", static_cast<unsigned>(reply[1]));
      break;
  }
  return Fail(Errorf("proxy error: %s", text));
}

}  // namespace vp::proxy
