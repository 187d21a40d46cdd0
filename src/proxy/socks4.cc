#include "proxy/socks4.h"

#include <boost/asio/ip/address.hpp>

#include "core/format.h"
#include "net/conn.h"
#include "proxy/dialer.h"
#include "proxy/proxied_conn.h"

namespace vp::proxy {

namespace asio = boost::asio;

Socks4Proxy NewSocks4(const pt::ProxyUri& uri, net::DialFunc forward) {
  return Socks4Proxy{uri.host_port, uri.has_user ? uri.username : std::string(),
                     std::move(forward)};
}

asio::awaitable<Result<net::ConnPtr>> Socks4Proxy::Dial(std::string network,
                                                        std::string addr) const {
  // Everything about the target is checked before the proxy is contacted.
  auto req = Socks4Request(network, addr, username);
  if (!req) co_return Fail(req.error());

  auto dialed = co_await forward("tcp", host_port);
  if (!dialed) co_return Fail(dialed.error());
  net::ConnPtr c = std::move(*dialed);

  auto w = co_await c->Write(*req);
  if (!w) {
    c->Close();
    co_return Fail(w.error());
  }
  // Exactly the eight reply bytes are read. Anything the target sends straight after them stays in
  // the stream for the tunnel's first reader, so no leftover buffer is needed.
  uint8_t reply[8];
  auto r = co_await net::ReadFull(*c, reply);
  if (!r) {
    c->Close();
    co_return Fail(r.error());
  }
  if (auto ok = Socks4CheckReply(reply); !ok) {
    c->Close();
    co_return Fail(ok.error());
  }
  co_return net::ConnPtr(std::make_shared<ProxiedConn>(std::move(c), std::move(addr)));
}

}  // namespace vp::proxy
