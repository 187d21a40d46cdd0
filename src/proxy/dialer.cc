#include "proxy/dialer.h"

#include <map>

#include "core/format.h"
#include "proxy/http.h"
#include "proxy/socks4.h"
#include "proxy/socks5.h"

namespace vp::proxy {

namespace asio = boost::asio;

namespace {

template <typename Dialer>
asio::awaitable<Result<net::ConnPtr>> DialVia(Dialer d, std::string network, std::string addr) {
  co_return co_await d.Dial(std::move(network), std::move(addr));
}

// Each dialer is handed to the caller by value inside the dial function, so
// that a coroutine in flight never outlives the dialer it runs on.
template <typename Dialer>
net::DialFunc DialFuncOf(Dialer d) {
  return [d = std::move(d)](std::string network,
                            std::string addr) -> asio::awaitable<Result<net::ConnPtr>> {
    return DialVia(d, std::move(network), std::move(addr));
  };
}

using Constructor = net::DialFunc (*)(const pt::ProxyUri&, net::DialFunc);

// The scheme table; constant, so it is complete before any connection.
const std::map<std::string, Constructor, std::less<>>& SchemeTable() {
  static const std::map<std::string, Constructor, std::less<>> kTable{
      {"http",
       [](const pt::ProxyUri& u, net::DialFunc f) { return DialFuncOf(NewHttp(u, std::move(f))); }},
      {"socks4a", [](const pt::ProxyUri& u,
                     net::DialFunc f) { return DialFuncOf(NewSocks4(u, std::move(f))); }},
      {"socks5", [](const pt::ProxyUri& u,
                    net::DialFunc f) { return DialFuncOf(NewSocks5(u, std::move(f))); }},
  };
  return kTable;
}

}  // namespace

Result<net::DialFunc> NewDialer(const pt::ProxyUri& uri, net::DialFunc forward) {
  const auto& table = SchemeTable();
  auto it = table.find(uri.scheme);
  if (it == table.end()) return Fail(Sprintf("proxy: unknown scheme: %s", uri.scheme));
  return it->second(uri, std::move(forward));
}

}  // namespace vp::proxy
