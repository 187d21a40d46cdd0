#include "transports/courierlite/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <variant>

#include "core/format.h"
#include "net/address.h"
#include "transports/courierlite/conn_stream.h"
#include "transports/courierlite/gzip.h"

namespace vp::transports::courierlite {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

bool IsIpLiteral(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

using TlsStream = ssl::stream<ConnStream>;

}  // namespace

struct HttpClient::TlsContext {
  TlsContext() : ctx(ssl::context::tls_client) {
    // The default paths honour SSL_CERT_FILE and SSL_CERT_DIR.
    SSL_CTX_set_default_verify_paths(ctx.native_handle());
    ctx.set_verify_mode(ssl::verify_peer);
  }
  ssl::context ctx;
};

struct HttpClient::Connection {
  bool tls = false;
  std::string host, port;
  std::variant<std::unique_ptr<ConnStream>, std::unique_ptr<TlsStream>> stream;
  beast::flat_buffer buf;

  ConnStream& Plain() {
    if (auto* p = std::get_if<std::unique_ptr<ConnStream>>(&stream)) return **p;
    return std::get<std::unique_ptr<TlsStream>>(stream)->next_layer();
  }
  bool Matches(const HttpTarget& t) const {
    return tls == t.tls && host == t.host && port == t.port;
  }

  // The underlying connection's own error when it caused `ec`, else one made from `ec`.
  Error ErrorFor(const error_code& ec) {
    if (const auto& e = Plain().LastError()) return *e;
    return Error(ec.message());
  }

  ~Connection() { Plain().Close(); }
};

namespace {

// What one exchange on one connection gave.
struct ExchangeResult {
  std::optional<Error> err;  // transport error
  bool got_response_bytes = false;
  bool reusable = false;
  HttpResponse resp;
};

template <typename Stream>
asio::awaitable<ExchangeResult> Exchange(Stream& s, beast::flat_buffer& buf,
                                         http::request<http::buffer_body>& req,
                                         std::span<uint8_t> scratch,
                                         std::function<Error(const error_code&)> error_for) {
  ExchangeResult out;
  auto [wec, wn] = co_await http::async_write(s, req, kUseTuple);
  (void)wn;
  if (wec) {
    out.err = error_for(wec);
    co_return out;
  }

  http::response_parser<http::buffer_body> p;
  p.body_limit(boost::none);  // the body is cut at `limit` below, not refused
  auto [hec, hn] = co_await http::async_read_header(s, buf, p, kUseTuple);
  (void)hn;
  out.got_response_bytes = p.got_some();
  if (hec) {
    out.err = error_for(hec);
    co_return out;
  }
  auto& res = p.get();
  out.resp.status = static_cast<int>(res.result_int());
  if (out.resp.status != 200) {
    // The body is not wanted; the connection survives only if there is none left.
    out.reusable = p.is_done() && p.keep_alive();
    co_return out;
  }

  const bool gzip = boost::iequals(res[http::field::content_encoding], "gzip");
  // Decoded into the client's scratch buffer, then copied out at its exact
  // size: no zero-filled 64 KiB per answer, nor kept while it waits in a queue.
  uint8_t* const body = scratch.data();
  const size_t limit = scratch.size();
  size_t have = 0;
  size_t packed_seen = 0;  // compressed bytes received
  std::unique_ptr<GzipReader> gz;
  std::unique_ptr<std::array<uint8_t, 16384>> packed;
  if (gzip) {
    gz = std::make_unique<GzipReader>();
    packed = std::make_unique_for_overwrite<std::array<uint8_t, 16384>>();
  }
  while (!p.is_done() && have < limit && !(gz && gz->Done())) {
    auto& b = p.get().body();
    uint8_t* dst = gz ? packed->data() : body + have;
    size_t room = gz ? packed->size() : limit - have;
    b.data = dst;
    b.size = room;
    auto [ec, n] = co_await http::async_read(s, buf, p, kUseTuple);
    (void)n;
    if (ec == http::error::need_buffer) ec = {};
    size_t got = room - b.size;
    if (!gz) {
      have += got;
    } else {
      packed_seen += got;
      std::span<const uint8_t> in(dst, got);
      while (!in.empty() && have < limit && !gz->Done()) {
        auto step = gz->Decode(in, std::span(body + have, limit - have));
        if (!step) {
          out.resp.body_error = step.error();
          break;
        }
        in = in.subspan(step->consumed);
        have += step->produced;
        if (step->consumed == 0 && step->produced == 0) break;
      }
      if (out.resp.body_error) break;
      // Bytes left in `in` once the limit is reached are discarded, as is the
      // rest of the body.
    }
    if (ec) {
      out.resp.body_error = error_for(ec);
      break;
    }
  }
  // An empty body is an empty answer even when labelled gzip; a gzip stream
  // that stops part way is an error.
  if (gz && packed_seen > 0 && !out.resp.body_error && p.is_done() && !gz->Done() && have < limit) {
    out.resp.body_error = Error("gzip: unexpected EOF");
  }
  out.resp.body.assign(body, body + have);
  out.reusable = !out.resp.body_error && p.is_done() && p.keep_alive();
  co_return out;
}

}  // namespace

HttpClient::HttpClient(asio::any_io_executor ex, net::DialFunc dial)
    : ex_(std::move(ex)), dial_(std::move(dial)) {}

HttpClient::~HttpClient() = default;

void HttpClient::CloseIdle() {
  idle_.reset();
}

asio::awaitable<Result<std::unique_ptr<HttpClient::Connection>>> HttpClient::Connect(
    const HttpTarget& t) {
  auto conn = co_await dial_("tcp", net::JoinHostPort(t.host, t.port));
  if (!conn) co_return Fail(conn.error());
  auto c = std::make_unique<Connection>();
  c->tls = t.tls;
  c->host = t.host;
  c->port = t.port;
  if (!t.tls) {
    c->stream = std::make_unique<ConnStream>(*conn, ex_);
    co_return c;
  }
  if (!tls_) tls_ = std::make_unique<TlsContext>();
  auto s = std::make_unique<TlsStream>(ConnStream(*conn, ex_), tls_->ctx);
  SSL* h = s->native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(h);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool ok;
  if (IsIpLiteral(t.host)) {
    // Server names in TLS are host names only; an address is checked against
    // the certificate's IP entries.
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str()) == 1;
  } else {
    ok = SSL_set_tlsext_host_name(h, t.host.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), t.host.size()) == 1;
  }
  c->stream = std::move(s);
  if (!ok) co_return Fail(Errorf("tls: invalid server name %q", t.host));
  auto& stream = *std::get<std::unique_ptr<TlsStream>>(c->stream);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kUseTuple);
  if (ec) {
    long v = SSL_get_verify_result(h);
    if (v != X509_V_OK) {
      co_return Fail(Errorf("tls: failed to verify certificate for %s: %s", t.host,
                            X509_verify_cert_error_string(v)));
    }
    co_return Fail(Errorf("tls: handshake with %s: %s", t.host, c->ErrorFor(ec).Message()));
  }
  co_return c;
}

asio::awaitable<Result<HttpResponse>> HttpClient::Post(
    const HttpTarget& t, std::span<const uint8_t> body,
    const std::vector<std::pair<std::string, std::string>>& headers, size_t body_limit) {
  http::request<http::buffer_body> req{http::verb::post, t.request_target, 11};
  req.set(http::field::host, t.host_header);
  for (const auto& [k, v] : headers) req.set(k, v);
  req.set(http::field::accept_encoding, "gzip");
  req.content_length(body.size());

  if (idle_ && !idle_->Matches(t)) idle_.reset();
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> c = std::move(idle_);
    const bool reused = c != nullptr;
    if (!c) {
      auto made = co_await Connect(t);
      if (!made) co_return Fail(made.error());
      c = std::move(*made);
    }
    req.body().data = body.empty() ? nullptr : const_cast<uint8_t*>(body.data());
    req.body().size = body.size();
    req.body().more = false;
    auto error_for = [conn = c.get()](const error_code& ec) { return conn->ErrorFor(ec); };
    if (scratch_size_ < body_limit) {
      scratch_ = std::make_unique_for_overwrite<uint8_t[]>(body_limit);
      scratch_size_ = body_limit;
    }
    const std::span<uint8_t> scratch(scratch_.get(), body_limit);
    ExchangeResult r;
    if (c->tls) {
      r = co_await Exchange(*std::get<std::unique_ptr<TlsStream>>(c->stream), c->buf, req, scratch,
                            error_for);
    } else {
      r = co_await Exchange(*std::get<std::unique_ptr<ConnStream>>(c->stream), c->buf, req, scratch,
                            error_for);
    }
    if (r.err) {
      // A kept-alive connection may have been closed by the server while it
      // sat idle; nothing of this request was answered, so it goes again on
      // a fresh connection.
      if (reused && !r.got_response_bytes && attempt == 0) continue;
      co_return Fail(*r.err);
    }
    if (r.reusable) {
      c->buf.clear();
      idle_ = std::move(c);
    }
    co_return std::move(r.resp);
  }
}

}  // namespace vp::transports::courierlite
