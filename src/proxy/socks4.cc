#include "proxy/socks4.h"

#include <boost/asio/ip/address.hpp>

#include "core/format.h"
#include "net/tcp.h"
#include "proxy/dialer.h"
#include "proxy/proxied_conn.h"

namespace vp::proxy {

namespace asio = boost::asio;

socks4Proxy newSOCKS4(const pt::ProxyURI& uri, net::DialFunc forward) {
  return socks4Proxy{uri.hostPort, uri.hasUser ? uri.username : std::string(), std::move(forward)};
}

Result<std::vector<uint8_t>> socks4Request(const std::string& network, const std::string& addr,
                                           const std::string& username) {
  if (network != "tcp" && network != "tcp4") return Fail("invalid network type");
  auto hp = net::SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  const auto& [host, portStr] = *hp;

  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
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
  if (port > 65535) {
    return Fail(Errorf("strconv.ParseUint: parsing %q: value out of range", portStr));
  }

  // The USERID ends at the first NUL: one inside the name would end the
  // request early and the proxy would take the rest for tunnel data.
  if (username.find('\0') != std::string::npos) return Fail("SOCKS4 username contains a NUL byte");

  std::vector<uint8_t> req;
  req.reserve(9 + username.size());
  req.push_back(socks4Version);
  req.push_back(socks4CommandConnect);
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port));
  auto b = ip4.to_bytes();
  req.insert(req.end(), b.begin(), b.end());
  req.insert(req.end(), username.begin(), username.end());
  req.push_back(socks4Null);
  return req;
}

Result<void> socks4CheckReply(const uint8_t (&reply)[8]) {
  if (reply[0] != socks4ReplyVersion) return Fail("proxy returned invalid SOCKS4 version");
  std::string text;
  switch (reply[1]) {
    case socks4Granted:
      return {};
    case socks4Rejected:
      text = "request rejected or failed";
      break;
    case socks4RejectedIdentdFailed:
      text = "request rejected becasue SOCKS server cannot connect to identd on the client";
      break;
    case socks4RejectedIdentdMismatch:
      text = "request rejected because the client program and identd report different user-ids";
      break;
    default:
      text = Sprintf("unknown failure code %x", static_cast<unsigned>(reply[1]));
      break;
  }
  return Fail(Errorf("proxy error: %s", text));
}

asio::awaitable<Result<net::ConnPtr>> socks4Proxy::Dial(std::string network,
                                                        std::string addr) const {
  // Everything about the target is checked before the proxy is contacted.
  auto req = socks4Request(network, addr, username);
  if (!req) co_return Fail(req.error());

  auto dialed = co_await forward("tcp", hostPort);
  if (!dialed) co_return Fail(dialed.error());
  net::ConnPtr c = std::move(*dialed);

  auto w = co_await c->Write(*req);
  if (!w) {
    c->Close();
    co_return Fail(w.error());
  }
  uint8_t reply[8];
  auto r = co_await net::ReadFull(*c, reply);
  if (!r) {
    c->Close();
    co_return Fail(r.error());
  }
  if (auto ok = socks4CheckReply(reply); !ok) {
    c->Close();
    co_return Fail(ok.error());
  }
  co_return net::ConnPtr(std::make_shared<proxiedConn>(std::move(c), std::move(addr)));
}

}  // namespace vp::proxy
