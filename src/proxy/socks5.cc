#include "proxy/socks5.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>

#include "core/format.h"
#include "net/conn.h"
#include "proxy/dialer.h"
#include "proxy/proxied_conn.h"

namespace vp::proxy {

namespace asio = boost::asio;
namespace wire = socks5server;

Socks5Proxy NewSocks5(const pt::ProxyUri& uri, net::DialFunc forward) {
  Socks5Proxy p{uri.host_port, std::nullopt, std::move(forward)};
  if (uri.has_user) p.auth = Socks5Auth{uri.username, uri.password};
  return p;
}

asio::awaitable<Result<net::ConnPtr>> Socks5Proxy::Dial(std::string network,
                                                        std::string addr) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return Fail(Errorf("socks5: network not implemented: %s", network));
  }
  auto connect_req = socks5::ConnectRequest(addr);
  if (!connect_req) co_return Fail(connect_req.error());

  auto dialed = co_await forward("tcp", host_port);
  if (!dialed) co_return Fail(dialed.error());
  net::ConnPtr c = std::move(*dialed);

  // What the proxy refuses is a failed operation towards the target with no
  // system error number behind it.
  auto refused = [&](std::string why) {
    c->Close();
    return Fail(Error::Op("socks connect", "tcp", host_port, addr, Error(std::move(why))));
  };
  auto io_failed = [&](const Error& e) {
    c->Close();
    return Fail(e);
  };

  if (auto w = co_await c->Write(socks5::Greeting(auth)); !w) co_return io_failed(w.error());
  uint8_t choice[2];
  if (auto r = co_await net::ReadFull(*c, choice); !r) co_return io_failed(r.error());
  if (choice[0] != wire::kVersion) {
    co_return refused(Sprintf("unexpected protocol version %d", static_cast<int>(choice[0])));
  }
  if (choice[1] == wire::kAuthNoAcceptableMethods)
    co_return refused("no acceptable authentication methods");
  if (choice[1] == wire::kAuthUsernamePassword && auth) {
    if (auto w = co_await c->Write(socks5::UserPassRequest(*auth)); !w)
      co_return io_failed(w.error());
    uint8_t status[2];
    if (auto r = co_await net::ReadFull(*c, status); !r) co_return io_failed(r.error());
    if (status[0] != wire::kAuthRfc1929Ver) {
      co_return refused("invalid username/password version");
    }
    if (status[1] != wire::kAuthRfc1929Success)
      co_return refused("username/password authentication failed");
  } else if (choice[1] != wire::kAuthNoneRequired) {
    co_return refused(Sprintf("unsupported authentication method %d", static_cast<int>(choice[1])));
  }

  if (auto w = co_await c->Write(*connect_req); !w) co_return io_failed(w.error());
  // The reply is read exactly, field by field, so that no tunnel byte is
  // taken from the stream.
  uint8_t head[4];
  if (auto r = co_await net::ReadFull(*c, head); !r) co_return io_failed(r.error());
  if (head[0] != wire::kVersion) {
    co_return refused(Sprintf("unexpected protocol version %d", static_cast<int>(head[0])));
  }
  if (head[1] != wire::kReplySucceeded) co_return refused(socks5::ReplyText(head[1]));
  size_t addr_len = 0;
  switch (head[3]) {
    case wire::kAtypIpv4:
      addr_len = 4;
      break;
    case wire::kAtypIpv6:
      addr_len = 16;
      break;
    case wire::kAtypDomainName: {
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
  co_return net::ConnPtr(std::make_shared<ProxiedConn>(std::move(c), std::move(addr)));
}

}  // namespace vp::proxy
