#include "proxy/socks5.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>

#include "core/format.h"
#include "net/tcp.h"
#include "proxy/dialer.h"
#include "proxy/proxied_conn.h"

namespace vp::proxy {

namespace asio = boost::asio;
namespace wire = common::socks5;

socks5Proxy newSOCKS5(const pt::ProxyURI& uri, net::DialFunc forward) {
  socks5Proxy p{uri.hostPort, std::nullopt, std::move(forward)};
  if (uri.hasUser) p.auth = socks5Auth{uri.username, uri.password};
  return p;
}

namespace socks5 {

std::vector<uint8_t> greeting(bool with_auth) {
  if (with_auth) return {wire::version, 2, wire::authNoneRequired, wire::authUsernamePassword};
  return {wire::version, 1, wire::authNoneRequired};
}

std::vector<uint8_t> userPassRequest(const socks5Auth& auth) {
  std::vector<uint8_t> req;
  req.reserve(3 + auth.username.size() + auth.password.size());
  req.push_back(wire::authRFC1929Ver);
  req.push_back(static_cast<uint8_t>(auth.username.size()));
  req.insert(req.end(), auth.username.begin(), auth.username.end());
  req.push_back(static_cast<uint8_t>(auth.password.size()));
  req.insert(req.end(), auth.password.begin(), auth.password.end());
  return req;
}

Result<std::vector<uint8_t>> connectRequest(const std::string& addr) {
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
  uint8_t atyp = wire::atypDomainName;
  std::array<uint8_t, 16> ip_bytes{};
  size_t ip_len = 0;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec && ip.is_v4()) {
    atyp = wire::atypIPv4;
    auto b = ip.to_v4().to_bytes();
    ip_len = std::copy(b.begin(), b.end(), ip_bytes.begin()) - ip_bytes.begin();
  } else if (!ec && ip.to_v6().is_v4_mapped()) {
    atyp = wire::atypIPv4;
    auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_bytes();
    ip_len = std::copy(b.begin(), b.end(), ip_bytes.begin()) - ip_bytes.begin();
  } else if (!ec && ip.to_v6().scope_id() == 0) {
    atyp = wire::atypIPv6;
    auto b = ip.to_v6().to_bytes();
    ip_len = std::copy(b.begin(), b.end(), ip_bytes.begin()) - ip_bytes.begin();
  } else if (host.empty() || host.size() > 255) {
    return Fail(Error::Addr("invalid host name", addr));
  }

  const size_t addr_len = atyp == wire::atypDomainName ? 1 + host.size() : ip_len;
  std::vector<uint8_t> req(4 + addr_len + 2);
  req[0] = wire::version;
  req[1] = wire::cmdConnect;
  req[2] = wire::rsv;
  req[3] = atyp;
  uint8_t* out = req.data() + 4;
  if (atyp == wire::atypDomainName) {
    *out++ = static_cast<uint8_t>(host.size());
    out = std::copy(host.begin(), host.end(), out);
  } else {
    out = std::copy_n(ip_bytes.begin(), ip_len, out);
  }
  out[0] = static_cast<uint8_t>(port >> 8);
  out[1] = static_cast<uint8_t>(port);
  return req;
}

std::string replyText(uint8_t rep) {
  switch (rep) {
    case wire::ReplyGeneralFailure:
      return "general SOCKS server failure";
    case wire::ReplyConnectionNotAllowed:
      return "connection not allowed by ruleset";
    case wire::ReplyNetworkUnreachable:
      return "network unreachable";
    case wire::ReplyHostUnreachable:
      return "host unreachable";
    case wire::ReplyConnectionRefused:
      return "connection refused";
    case wire::ReplyTTLExpired:
      return "TTL expired";
    case wire::ReplyCommandNotSupported:
      return "command not supported";
    case wire::ReplyAddressNotSupported:
      return "address type not supported";
    default:
      return Sprintf("unknown error %d", static_cast<int>(rep));
  }
}

}  // namespace socks5

asio::awaitable<Result<net::ConnPtr>> socks5Proxy::Dial(std::string network,
                                                        std::string addr) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return Fail(Errorf("socks5: network not implemented: %s", network));
  }
  auto connect_req = socks5::connectRequest(addr);
  if (!connect_req) co_return Fail(connect_req.error());

  auto dialed = co_await forward("tcp", hostPort);
  if (!dialed) co_return Fail(dialed.error());
  net::ConnPtr c = std::move(*dialed);

  // What the proxy refuses is a failed operation towards the target with no
  // system error number behind it.
  auto refused = [&](std::string why) {
    c->Close();
    return Fail(Error::Op("socks connect", "tcp", hostPort, addr, Error(std::move(why))));
  };
  auto io_failed = [&](const Error& e) {
    c->Close();
    return Fail(e);
  };

  if (auto w = co_await c->Write(socks5::greeting(auth.has_value())); !w)
    co_return io_failed(w.error());
  uint8_t choice[2];
  if (auto r = co_await net::ReadFull(*c, choice); !r) co_return io_failed(r.error());
  if (choice[0] != wire::version) {
    co_return refused(Sprintf("unexpected protocol version %d", static_cast<int>(choice[0])));
  }
  if (choice[1] == wire::authNoAcceptableMethods)
    co_return refused("no acceptable authentication methods");
  if (choice[1] == wire::authUsernamePassword && auth) {
    if (auto w = co_await c->Write(socks5::userPassRequest(*auth)); !w)
      co_return io_failed(w.error());
    uint8_t status[2];
    if (auto r = co_await net::ReadFull(*c, status); !r) co_return io_failed(r.error());
    if (status[0] != wire::authRFC1929Ver) {
      co_return refused("invalid username/password version");
    }
    if (status[1] != wire::authRFC1929Success)
      co_return refused("username/password authentication failed");
  } else if (choice[1] != wire::authNoneRequired) {
    co_return refused(Sprintf("unsupported authentication method %d", static_cast<int>(choice[1])));
  }

  if (auto w = co_await c->Write(*connect_req); !w) co_return io_failed(w.error());
  // The reply is read exactly, field by field, so that no tunnel byte is
  // taken from the stream.
  uint8_t head[4];
  if (auto r = co_await net::ReadFull(*c, head); !r) co_return io_failed(r.error());
  if (head[0] != wire::version) {
    co_return refused(Sprintf("unexpected protocol version %d", static_cast<int>(head[0])));
  }
  if (head[1] != wire::ReplySucceeded) co_return refused(socks5::replyText(head[1]));
  size_t addr_len = 0;
  switch (head[3]) {
    case wire::atypIPv4:
      addr_len = 4;
      break;
    case wire::atypIPv6:
      addr_len = 16;
      break;
    case wire::atypDomainName: {
      uint8_t len;
      if (auto r = co_await net::ReadFull(*c, std::span(&len, 1)); !r) {
        co_return io_failed(r.error());
      }
      addr_len = len;
      break;
    }
    default:
      co_return refused(Sprintf("unknown address type %d", static_cast<int>(head[3])));
  }
  uint8_t rest[255 + 2];
  if (auto r = co_await net::ReadFull(*c, std::span(rest, addr_len + 2)); !r) {
    co_return io_failed(r.error());
  }
  co_return net::ConnPtr(std::make_shared<proxiedConn>(std::move(c), std::move(addr)));
}

}  // namespace vp::proxy
