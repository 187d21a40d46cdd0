#include "common/socks5/socks5.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/format.h"

namespace vp::common::socks5 {

namespace {

std::string hex2(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

Error fieldMismatch(const char* field, uint8_t got, uint8_t expected) {
  return Error(
      Sprintf("message field '%s' was %s (expected %s)", field, hex2(got), hex2(expected)));
}

// The bytes received from the client and not yet consumed by a parser. A
// read only happens when a parser asks for more, so whatever is left here
// after a message is data the client sent ahead of our answer.
class Buffered {
 public:
  explicit Buffered(net::Conn& c)
      : conn_(c), buf_(std::make_unique_for_overwrite<uint8_t[]>(bufferSize)) {}

  std::span<const uint8_t> Data() const { return {buf_.get() + start_, end_ - start_}; }
  size_t Size() const { return end_ - start_; }
  void Consume(size_t n) {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }

  asio::awaitable<Result<void>> Fill() {
    if (end_ == bufferSize) {
      // Cannot happen with messages shorter than the buffer, but keep the
      // unconsumed bytes at the front rather than overrun.
      std::copy(buf_.get() + start_, buf_.get() + end_, buf_.get());
      end_ -= start_;
      start_ = 0;
    }
    auto r = co_await conn_.Read(std::span(buf_.get() + end_, bufferSize - end_));
    if (!r) co_return Fail(r.error());
    end_ += *r;
    co_return Result<void>{};
  }

 private:
  net::Conn& conn_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t start_ = 0, end_ = 0;
};

// Writes what is pending, then refuses bytes the client sent too early.
asio::awaitable<Result<void>> flushBuffers(net::Conn& c, const Buffered& rd,
                                           std::span<const uint8_t> pending) {
  if (!pending.empty()) {
    auto w = co_await c.Write(pending);
    if (!w) co_return Fail(w.error());
    if (*w < pending.size()) co_return Fail(ErrShortWrite);
  }
  if (rd.Size() > 0) {
    co_return Fail(Sprintf("read buffer has %d bytes of trailing data", rd.Size()));
  }
  co_return Result<void>{};
}

// Sends an answer whose fate does not matter: the exchange is failing anyway.
asio::awaitable<void> sendIgnoringErrors(net::Conn& c, std::span<const uint8_t> msg) {
  (void)co_await c.Write(msg);
}

asio::awaitable<Result<uint8_t>> negotiateAuth(net::Conn& c, Buffered& rd) {
  for (;;) {
    GreetingResult g = parseGreeting(rd.Data());
    if (g.status == Parse::Failed) co_return Fail(*g.err);
    if (g.status == Parse::Done) {
      rd.Consume(g.consumed);
      const uint8_t answer[] = {version, g.method};
      if (auto f = co_await flushBuffers(c, rd, answer); !f) co_return Fail(f.error());
      co_return g.method;
    }
    if (auto r = co_await rd.Fill(); !r) co_return Fail(r.error());
  }
}

asio::awaitable<Result<vp::Args>> authRFC1929(net::Conn& c, Buffered& rd) {
  static constexpr uint8_t failure[] = {authRFC1929Ver, authRFC1929Fail};
  for (;;) {
    AuthResult a = parseAuthRequest(rd.Data());
    if (a.status == Parse::Done) {
      rd.Consume(a.consumed);
      co_return std::move(a.args);
    }
    std::optional<Error> err = a.err;
    if (a.status == Parse::NeedMore) {
      auto r = co_await rd.Fill();
      if (r) continue;
      err = r.error();
    }
    co_await sendIgnoringErrors(c, failure);
    co_return Fail(*err);
  }
}

asio::awaitable<Result<vp::Args>> authenticate(net::Conn& c, Buffered& rd, uint8_t method) {
  if (method == authNoneRequired) {
    if (auto f = co_await flushBuffers(c, rd, {}); !f) co_return Fail(f.error());
    co_return vp::Args{};
  }
  if (method == authUsernamePassword) {
    auto args = co_await authRFC1929(c, rd);
    if (!args) co_return Fail(args.error());
    static constexpr uint8_t success[] = {authRFC1929Ver, authRFC1929Success};
    if (auto f = co_await flushBuffers(c, rd, success); !f) co_return Fail(f.error());
    co_return std::move(*args);
  }
  co_return Fail("no acceptable authentication methods");
}

asio::awaitable<Result<std::string>> readCommand(net::Conn& c, Buffered& rd) {
  for (;;) {
    RequestResult q = parseRequest(rd.Data());
    if (q.status == Parse::Done) {
      rd.Consume(q.consumed);
      if (auto f = co_await flushBuffers(c, rd, {}); !f) co_return Fail(f.error());
      co_return std::move(q.target);
    }
    std::optional<Error> err = q.err;
    if (q.status == Parse::NeedMore) {
      auto r = co_await rd.Fill();
      if (r) continue;
      err = r.error();
    }
    co_await sendIgnoringErrors(c, replyMessage(q.reply));
    co_return Fail(*err);
  }
}

asio::awaitable<Result<Request>> handshakeSteps(net::ConnPtr conn) {
  Buffered rd(*conn);
  auto method = co_await negotiateAuth(*conn, rd);
  if (!method) co_return Fail(method.error());
  auto args = co_await authenticate(*conn, rd, *method);
  if (!args) co_return Fail(args.error());
  auto target = co_await readCommand(*conn, rd);
  if (!target) co_return Fail(target.error());
  Request req(conn);
  req.Target = std::move(*target);
  req.Args = std::move(*args);
  co_return req;
}

}  // namespace

GreetingResult parseGreeting(std::span<const uint8_t> buf) {
  GreetingResult g;
  if (buf.size() < 1) return g;
  if (buf[0] != version) {
    g.status = Parse::Failed;
    g.err = fieldMismatch("version", buf[0], version);
    return g;
  }
  if (buf.size() < 2) return g;
  size_t n = buf[1];
  if (buf.size() < 2 + n) return g;
  bool none = false, userPass = false;
  for (uint8_t m : buf.subspan(2, n)) {
    none = none || m == authNoneRequired;
    userPass = userPass || m == authUsernamePassword;
  }
  g.method = userPass ? authUsernamePassword : none ? authNoneRequired : authNoAcceptableMethods;
  g.status = Parse::Done;
  g.consumed = 2 + n;
  return g;
}

AuthResult parseAuthRequest(std::span<const uint8_t> buf) {
  AuthResult a;
  auto fail = [&](Error e) {
    a.status = Parse::Failed;
    a.err = std::move(e);
    return a;
  };
  if (buf.size() < 1) return a;
  if (buf[0] != authRFC1929Ver) return fail(fieldMismatch("auth version", buf[0], authRFC1929Ver));
  if (buf.size() < 2) return a;
  size_t ulen = buf[1];
  if (ulen == 0) return fail(Error("username with 0 length"));
  if (buf.size() < 2 + ulen + 1) return a;
  size_t plen = buf[2 + ulen];
  if (plen == 0) return fail(Error("password with 0 length"));
  size_t total = 3 + ulen + plen;
  if (buf.size() < total) return a;
  std::string argStr(reinterpret_cast<const char*>(buf.data() + 2), ulen);
  auto passwd = buf.subspan(3 + ulen, plen);
  // Tor sends a single NUL password when the arguments fit in the username.
  if (!(plen == 1 && passwd[0] == 0x00)) {
    argStr.append(reinterpret_cast<const char*>(passwd.data()), plen);
  }
  auto args = parseClientParameters(argStr);
  if (!args) return fail(args.error());
  a.status = Parse::Done;
  a.consumed = total;
  a.args = std::move(*args);
  return a;
}

RequestResult parseRequest(std::span<const uint8_t> buf) {
  RequestResult q;
  auto fail = [&](Error e, ReplyCode code) {
    q.status = Parse::Failed;
    q.err = std::move(e);
    q.reply = code;
    return q;
  };
  if (buf.size() < 1) return q;
  if (buf[0] != version)
    return fail(fieldMismatch("version", buf[0], version), ReplyGeneralFailure);
  q.reply = ReplyCommandNotSupported;  // should the read of CMD fail
  if (buf.size() < 2) return q;
  if (buf[1] != cmdConnect) {
    return fail(fieldMismatch("command", buf[1], cmdConnect), ReplyCommandNotSupported);
  }
  q.reply = ReplyGeneralFailure;
  if (buf.size() < 3) return q;
  if (buf[2] != rsv) return fail(fieldMismatch("reserved", buf[2], rsv), ReplyGeneralFailure);
  if (buf.size() < 4) return q;
  std::string host;
  size_t pos = 4;
  switch (buf[3]) {
    case atypIPv4: {
      if (buf.size() < pos + 4) return q;
      host = Sprintf("%d.%d.%d.%d", buf[4], buf[5], buf[6], buf[7]);
      pos += 4;
      break;
    }
    case atypDomainName: {
      if (buf.size() < pos + 1) return q;
      size_t len = buf[pos];
      if (len == 0) return fail(Error("domain name with 0 length"), ReplyGeneralFailure);
      if (buf.size() < pos + 1 + len) return q;
      host.assign(reinterpret_cast<const char*>(buf.data() + pos + 1), len);
      pos += 1 + len;
      break;
    }
    case atypIPv6: {
      if (buf.size() < pos + 16) return q;
      host = "[" + ipv6String(buf.subspan(pos).first<16>()) + "]";
      pos += 16;
      break;
    }
    default:
      return fail(Error(Sprintf("unsupported address type %s", hex2(buf[3]))),
                  ReplyAddressNotSupported);
  }
  if (buf.size() < pos + 2) return q;
  unsigned port = (unsigned(buf[pos]) << 8) | buf[pos + 1];
  q.status = Parse::Done;
  q.consumed = pos + 2;
  q.target = host + ":" + std::to_string(port);
  return q;
}

Result<vp::Args> parseClientParameters(std::string_view argStr) {
  vp::Args args;
  if (argStr.empty()) return args;
  std::string acc;
  std::optional<std::string> key;
  bool escaped = false;
  for (size_t i = 0; i < argStr.size(); i++) {
    char c = argStr[i];
    if (escaped) {
      if (c != '\\' && c != ';' && c != '=') return Fail(Sprintf("unexpected '\\' at %d", i - 1));
      acc.push_back(c);
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '=') {
      if (key) {
        acc.push_back(c);
      } else {
        if (acc.empty()) return Fail(Sprintf("unexpected '=' at %d", i));
        key = std::move(acc);
        acc.clear();
      }
    } else if (c == ';') {
      if (!key || i == argStr.size() - 1) return Fail(Sprintf("unexpected ';' at %d", i));
      args.Add(*key, acc);
      key.reset();
      acc.clear();
    } else {
      acc.push_back(c);
    }
  }
  if (escaped) return Fail("underminated escape character");
  if (!key) return Fail("final key with no value");
  args.Add(*key, acc);
  return args;
}

std::array<uint8_t, 10> replyMessage(ReplyCode code) {
  return {version, code, rsv, atypIPv4, 0, 0, 0, 0, 0, 0};
}

std::string ipv6String(std::span<const uint8_t, 16> a) {
  bool mapped = true;
  for (int i = 0; i < 10; i++) mapped = mapped && a[i] == 0;
  if (mapped && a[10] == 0xff && a[11] == 0xff) {
    return Sprintf("%d.%d.%d.%d", a[12], a[13], a[14], a[15]);
  }
  uint16_t w[8];
  for (int i = 0; i < 8; i++) w[i] = uint16_t(a[2 * i] << 8 | a[2 * i + 1]);
  // The longest run of two or more zero groups (the first on a tie) becomes "::".
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) j++;
    if (j - i > bestLen && j - i >= 2) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  char part[8];
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    std::snprintf(part, sizeof part, "%x", w[i]);
    out += part;
  }
  return out;
}

asio::awaitable<Result<Request>> Handshake(net::ConnPtr conn) {
  if (auto d = conn->SetDeadline(net::Clock::now() + requestTimeout); !d) co_return Fail(d.error());
  auto req = co_await handshakeSteps(conn);
  auto cleared = conn->SetDeadline(net::NoDeadline);
  if (!req) co_return Fail(req.error());
  if (!cleared) co_return Fail(cleared.error());
  co_return req;
}

asio::awaitable<Result<void>> Request::Reply(ReplyCode code) {
  auto msg = replyMessage(code);
  auto w = co_await conn_->Write(msg);
  if (!w) co_return Fail(w.error());
  if (*w < msg.size()) co_return Fail(ErrShortWrite);
  // Nothing is read after the request, so nothing can be left over.
  co_return Result<void>{};
}

ReplyCode ErrorToReplyCode(const Error& err) {
  if (err.Kind() != ErrorKind::Op) return ReplyGeneralFailure;
  switch (err.Errno()) {
    case EADDRNOTAVAIL:
      return ReplyAddressNotSupported;
    case ENETUNREACH:
      return ReplyNetworkUnreachable;
    case EHOSTUNREACH:
      return ReplyHostUnreachable;
    case ECONNREFUSED:
    case ECONNRESET:
      return ReplyConnectionRefused;
    case ETIMEDOUT:
      return ReplyTTLExpired;
    default:
      return ReplyGeneralFailure;
  }
}

}  // namespace vp::common::socks5
