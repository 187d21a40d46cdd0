#include "proxy/http.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <cstring>
#include <string_view>

#include "core/base64.h"
#include "core/format.h"
#include "net/address.h"
#include "proxy/http_reply.h"

namespace vp::proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

std::string BasicCredentials(const HttpProxy& p) {
  // The colon stays even when the password is empty: user "bob" alone is encoded as "bob:".
  const std::string text = p.username + ":" + p.password;
  return Base64Encode({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

bool IsRegNameChar(unsigned char c) {
  // strchr also matches the terminating NUL of its list, so without the c != 0 test a NUL byte
  // would pass as a legal character.
  return std::isalnum(c) || (c != 0 && std::strchr("-._~!$&'()*+,;=", c) != nullptr);
}

// The tunnel's remote address: a numeric target as an endpoint, a name as
// given. A name is never looked up here: the proxy resolves it, which is the
// only place it may resolve, and a local lookup would leak the target.
Result<std::string> TunnelRemoteAddr(const std::string& network, const std::string& addr) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Fail(Error::UnknownNetwork(network));
  }
  auto hp = net::SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  boost::system::error_code ec;
  asio::ip::make_address(hp->first, ec);
  // Failing to parse as an address is no error here; it only means the host is a name.
  if (ec) return addr;
  auto ep = net::ParseEndpoint(addr);
  if (!ep) return Fail(ep.error());
  return net::EndpointString(*ep);
}

}  // namespace

HttpProxy NewHttp(const pt::ProxyUri& uri, net::DialFunc forward) {
  return HttpProxy{uri.host_port, uri.has_user, uri.username, uri.password, std::move(forward)};
}

Result<void> CheckConnectTarget(const std::string& addr) {
  auto bad = [&] { return Fail(Error::Addr("invalid CONNECT target", Quote(addr))); };
  auto hp = net::SplitHostPort(addr);
  if (!hp) return bad();
  const auto& [host, port] = *hp;
  auto port_value = net::ParsePortDigits(port);
  // Port 65535 passes and 65536 is refused. A non-empty host also means addr is not empty, which
  // addr.front() below relies on.
  if (host.empty() || !port_value || *port_value > 65535) return bad();
  if (addr.front() == '[') {
    boost::system::error_code ec;
    asio::ip::make_address_v6(host, ec);
    // Asio accepts a zone in an IPv6 address, as in "fe80::1%eth0", so the percent sign has to be
    // refused separately.
    if (ec || host.find('%') != std::string::npos) return bad();
    return {};
  }
  for (size_t i = 0; i < host.size(); ++i) {
    auto c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      // An escape needs two hex digits inside the host. In "a%2" the percent sign is at 1 and 1 +
      // 2 reaches the size 3, so it is refused; in "a%2Fb" the loop skips to 3 and goes on at "b".
      if (i + 2 >= host.size() || !std::isxdigit(static_cast<unsigned char>(host[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(host[i + 2]))) {
        return bad();
      }
      i += 2;
    } else if (!IsRegNameChar(c)) {
      return bad();
    }
  }
  return {};
}

std::string ConnectRequest(const HttpProxy& p, const std::string& addr) {
  // Beast writes HTTP versions as a number, 11 being HTTP/1.1. The target goes unchanged into both
  // the request line and Host, so addr must have passed CheckConnectTarget.
  http::request<http::empty_body> req{http::verb::connect, addr, 11};
  req.set(http::field::host, addr);
  if (p.have_auth) {
    req.set(http::field::proxy_authorization, "Basic " + BasicCredentials(p));
  }
  std::string out;
  http::request_serializer<http::empty_body> sr{req};
  boost::system::error_code ec;
  while (!ec && !sr.is_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      // The serializer moves on only by what is consumed; without this the loop would append the
      // same buffers for ever.
      sr.consume(n);
    });
  }
  return out;
}

asio::awaitable<Result<net::ConnPtr>> HttpProxy::Dial(std::string network, std::string addr) const {
  // Checked before anything is sent or looked up: the target comes from the
  // SOCKS request, byte for byte.
  if (auto ok = CheckConnectTarget(addr); !ok) co_return Fail(ok.error());

  auto dialed = co_await forward("tcp", host_port);
  if (!dialed) co_return Fail(dialed.error());
  net::ConnPtr c = std::move(*dialed);
  auto fail = [&](const Error& e) {
    c->Close();
    return Fail(e);
  };

  // Worked out before the request is written, so an unknown network ends the dial without a
  // CONNECT being sent.
  auto remote = TunnelRemoteAddr(network, addr);
  if (!remote) co_return fail(remote.error());

  // Kept as a local because the write only borrows a span of it and the coroutine may suspend
  // meanwhile.
  std::string req = ConnectRequest(*this, addr);
  auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (!w) co_return fail(w.error());

  // A "Connection: close" in the answer needs no handling: the head is all
  // that is read, and after a 200 the stream belongs to the tunnel.
  ConnectReplyReader reply;
  for (;;) {
    // Parse runs before each read; on the first pass the buffer is empty and it just asks for
    // more.
    auto done = reply.Parse();
    if (!done) co_return fail(done.error());
    if (*done) break;
    auto space = reply.Space();
    if (!space) co_return fail(space.error());
    auto r = co_await c->Read(*space);
    if (!r) {
      // An end of stream after part of the answer becomes an unexpected EOF; one before any byte
      // is passed on as it came.
      if (r.error().Is(kErrEof) && reply.Started()) co_return fail(kErrUnexpectedEof);
      co_return fail(r.error());
    }
    reply.Commit(*r);
  }
  if (auto ok = reply.Outcome(); !ok) co_return fail(ok.error());
  // Copied out because the reader and its buffer end with this coroutine, while the tunnel still
  // owes these bytes to its caller.
  std::vector<uint8_t> stale = reply.Rest();
  co_return std::make_shared<HttpConn>(std::move(*remote), std::move(c), std::move(stale));
}

HttpConn::HttpConn(std::string remote_addr, net::ConnPtr hijacked, std::vector<uint8_t> stale)
    : remote_addr_(std::move(remote_addr)),
      hijacked_conn_(std::move(hijacked)),
      stale_reader_(std::move(stale)) {}

asio::awaitable<Result<size_t>> HttpConn::Read(std::span<uint8_t> buf) {
  if (stale_off_ < stale_reader_.size()) {
    // With 10 kept bytes and a 4-byte buf, successive reads return 4, 4 and 2. Kept and fresh
    // bytes are not mixed in one read, so a caller holding data never waits on the proxy.
    size_t n = std::min(buf.size(), stale_reader_.size() - stale_off_);
    std::memcpy(buf.data(), stale_reader_.data() + stale_off_, n);
    stale_off_ += n;
    if (stale_off_ == stale_reader_.size()) {
      stale_reader_ = {};
      // With size and offset both zero the test above stays false, and later reads go straight to
      // the proxy connection.
      stale_off_ = 0;
    }
    co_return n;
  }
  co_return co_await hijacked_conn_->Read(buf);
}

}  // namespace vp::proxy
