#include "proxy/http.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/base64.h"
#include "core/format.h"
#include "net/tcp.h"

namespace vp::proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr size_t kReadChunk = 4096;
// Beast's own limit for a response head; the buffer never needs more than
// that plus one read.
constexpr size_t kHeaderLimit = 8192;

std::string BasicCredentials(const httpProxy& p) {
  const std::string text = p.username + ":" + p.password;
  return Base64Encode({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

bool IsRegNameChar(unsigned char c) {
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
  if (ec) return addr;
  auto ep = net::ParseEndpoint(addr);
  if (!ep) return Fail(ep.error());
  return net::EndpointString(*ep);
}

// Once the status line is complete in `buf`: its reason phrase (empty when
// there is none). A status line that ends right after the code, which the
// parser refuses for want of the space before the reason, gets that space.
std::optional<std::string> TakeStatusLine(boost::beast::flat_buffer& buf) {
  const std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
  const size_t eol = text.find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // "HTTP/1.1 200" is 12 characters; the parser judges anything else.
  constexpr size_t code_end = 12;
  if (line.size() < code_end || !line.starts_with("HTTP/")) return std::string();
  if (line.size() == code_end && buf.size() < buf.max_size()) {
    std::string fixed(text.substr(0, code_end));
    fixed += ' ';
    fixed += text.substr(code_end);
    buf.clear();
    auto space = buf.prepare(fixed.size());
    std::memcpy(space.data(), fixed.data(), fixed.size());
    buf.commit(fixed.size());
    return std::string();
  }
  std::string reason(line.substr(code_end));
  if (!reason.empty() && reason.front() == ' ') reason.erase(0, 1);
  while (!reason.empty() && reason.back() == ' ') reason.pop_back();
  return reason;
}

}  // namespace

httpProxy newHTTP(const pt::ProxyURI& uri, net::DialFunc forward) {
  return httpProxy{uri.hostPort, uri.hasUser, uri.username, uri.password, std::move(forward)};
}

Result<void> checkConnectTarget(const std::string& addr) {
  auto bad = [&] { return Fail(Error::Addr("invalid CONNECT target", Quote(addr))); };
  auto hp = net::SplitHostPort(addr);
  if (!hp) return bad();
  const auto& [host, port] = *hp;
  auto port_value = net::ParsePortDigits(port);
  if (host.empty() || !port_value || *port_value > 65535) return bad();
  if (addr.front() == '[') {
    boost::system::error_code ec;
    asio::ip::make_address_v6(host, ec);
    if (ec || host.find('%') != std::string::npos) return bad();
    return {};
  }
  for (size_t i = 0; i < host.size(); ++i) {
    auto c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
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

std::string connectRequest(const httpProxy& p, const std::string& addr) {
  http::request<http::empty_body> req{http::verb::connect, addr, 11};
  req.set(http::field::host, addr);
  if (p.haveAuth) {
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
      sr.consume(n);
    });
  }
  return out;
}

asio::awaitable<Result<net::ConnPtr>> httpProxy::Dial(std::string network, std::string addr) const {
  // Checked before anything is sent or looked up: the target comes from the
  // SOCKS request, byte for byte.
  if (auto ok = checkConnectTarget(addr); !ok) co_return Fail(ok.error());

  auto dialed = co_await forward("tcp", hostPort);
  if (!dialed) co_return Fail(dialed.error());
  net::ConnPtr c = std::move(*dialed);
  auto fail = [&](const Error& e) {
    c->Close();
    return Fail(e);
  };

  auto remote = TunnelRemoteAddr(network, addr);
  if (!remote) co_return fail(remote.error());

  std::string req = connectRequest(*this, addr);
  auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (!w) co_return fail(w.error());

  // A "Connection: close" in the answer needs no handling: the head is all
  // that is read, and after a 200 the stream belongs to the tunnel.
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  boost::beast::flat_buffer buf(kHeaderLimit + kReadChunk);
  // The reason phrase as the proxy sent it (the parser would substitute the
  // stock phrase for an empty one), kept for the error text.
  std::optional<std::string> reason;
  for (;;) {
    if (!reason) {
      if (auto fixed = TakeStatusLine(buf)) reason = std::move(*fixed);
    }
    if (buf.size() > 0 && reason) {
      boost::system::error_code ec;
      size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      if (parser.is_header_done()) break;
      if (ec && ec != http::error::need_more) {
        co_return fail(Errorf("malformed HTTP response: %s", ec.message()));
      }
    }
    if (buf.size() + kReadChunk > buf.max_size()) {
      co_return fail(Error("malformed HTTP response: header too long"));
    }
    auto space = buf.prepare(kReadChunk);
    auto r = co_await c->Read(std::span(static_cast<uint8_t*>(space.data()), space.size()));
    if (!r) {
      if (r.error().Is(ErrEOF) && (buf.size() > 0 || parser.got_some())) {
        co_return fail(ErrUnexpectedEOF);
      }
      co_return fail(r.error());
    }
    buf.commit(*r);
  }

  const auto& res = parser.get();
  if (res.result_int() != 200) {
    std::string status = std::to_string(res.result_int());
    if (!reason->empty()) status += " " + *reason;
    co_return fail(Errorf("proxy error: %s", status));
  }
  auto data = static_cast<const uint8_t*>(buf.data().data());
  std::vector<uint8_t> stale(data, data + buf.size());
  co_return std::make_shared<httpConn>(std::move(*remote), std::move(c), std::move(stale));
}

httpConn::httpConn(std::string remote_addr, net::ConnPtr hijacked, std::vector<uint8_t> stale)
    : remoteAddr_(std::move(remote_addr)),
      hijackedConn_(std::move(hijacked)),
      staleReader_(std::move(stale)) {}

asio::awaitable<Result<size_t>> httpConn::Read(std::span<uint8_t> buf) {
  if (staleOff_ < staleReader_.size()) {
    size_t n = std::min(buf.size(), staleReader_.size() - staleOff_);
    std::memcpy(buf.data(), staleReader_.data() + staleOff_, n);
    staleOff_ += n;
    if (staleOff_ == staleReader_.size()) {
      staleReader_ = {};
      staleOff_ = 0;
    }
    co_return n;
  }
  co_return co_await hijackedConn_->Read(buf);
}

}  // namespace vp::proxy
