#include "common/socks5/socks5.h"

#include <cerrno>
#include <cstdio>

#include "core/byte_queue.h"
#include "core/format.h"
#include "net/read_until.h"

namespace vp::common::socks5 {

namespace {

std::string Hex2(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

Error FieldMismatch(const char* field, uint8_t got, uint8_t expected) {
  return Error(
      Sprintf("message field '%s' was %s (expected %s)", field, Hex2(got), Hex2(expected)));
}

// The bytes received from the client and not yet consumed live in one
// queue. A read only happens when a parser asks for more, so whatever is
// left there after a message is data the client sent ahead of our answer.
constexpr net::ReadLimits kReadLimits{.read_size = bufferSize, .max_buffered = bufferSize};

// Writes what is pending, then refuses bytes the client sent too early.
asio::awaitable<Result<void>> FlushBuffers(net::Conn& c, const ByteQueue& rd,
                                           std::span<const uint8_t> pending) {
  // The write comes before the leftover check, so a client that sent too early still gets the
  // answer to its last message.
  if (!pending.empty()) {
    if (auto w = co_await c.Write(pending); !w) co_return Fail(w.error());
  }
  if (rd.Size() > 0) {
    co_return Fail(Sprintf("read buffer has %d bytes of trailing data", rd.Size()));
  }
  co_return Result<void>{};
}

// Sends an answer whose fate does not matter: the exchange is failing anyway.
asio::awaitable<void> SendIgnoringErrors(net::Conn& c, std::span<const uint8_t> msg) {
  (void)co_await c.Write(msg);
}

asio::awaitable<Result<uint8_t>> NegotiateAuth(net::Conn& c, ByteQueue& rd) {
  auto method = co_await net::ReadUntil(c, rd, parseGreeting, kReadLimits);
  if (!method) co_return Fail(method.error());
  const uint8_t answer[] = {version, *method};
  if (auto f = co_await FlushBuffers(c, rd, answer); !f) co_return Fail(f.error());
  co_return *method;
}

asio::awaitable<Result<vp::Args>> AuthRfC1929(net::Conn& c, ByteQueue& rd) {
  static constexpr uint8_t kFailure[] = {authRFC1929Ver, authRFC1929Fail};
  auto args = co_await net::ReadUntil(c, rd, parseAuthRequest, kReadLimits);
  if (!args) {
    co_await SendIgnoringErrors(c, kFailure);
    co_return Fail(args.error());
  }
  co_return std::move(*args);
}

asio::awaitable<Result<vp::Args>> Authenticate(net::Conn& c, ByteQueue& rd, uint8_t method) {
  if (method == authNoneRequired) {
    if (auto f = co_await FlushBuffers(c, rd, {}); !f) co_return Fail(f.error());
    co_return vp::Args{};
  }
  if (method == authUsernamePassword) {
    auto args = co_await AuthRfC1929(c, rd);
    if (!args) co_return Fail(args.error());
    static constexpr uint8_t kSuccess[] = {authRFC1929Ver, authRFC1929Success};
    if (auto f = co_await FlushBuffers(c, rd, kSuccess); !f) co_return Fail(f.error());
    co_return std::move(*args);
  }
  co_return Fail("no acceptable authentication methods");
}

asio::awaitable<Result<std::string>> ReadCommand(net::Conn& c, ByteQueue& rd) {
  auto target = co_await net::ReadUntil(c, rd, parseRequest, kReadLimits);
  if (!target) {
    co_await SendIgnoringErrors(c, replyMessage(RequestFailureReply(rd.Data())));
    co_return Fail(target.error());
  }
  if (auto f = co_await FlushBuffers(c, rd, {}); !f) co_return Fail(f.error());
  co_return std::move(*target);
}

asio::awaitable<Result<Request>> HandshakeSteps(net::ConnPtr conn) {
  ByteQueue rd;
  auto method = co_await NegotiateAuth(*conn, rd);
  if (!method) co_return Fail(method.error());
  auto args = co_await Authenticate(*conn, rd, *method);
  if (!args) co_return Fail(args.error());
  auto target = co_await ReadCommand(*conn, rd);
  if (!target) co_return Fail(target.error());
  Request req(conn);
  req.Target = std::move(*target);
  req.Args = std::move(*args);
  co_return req;
}

}  // namespace

ParseResult<uint8_t> parseGreeting(std::span<const uint8_t> buf) {
  using R = ParseResult<uint8_t>;
  if (buf.size() < 1) return R::NeedMore();
  if (buf[0] != version) return Fail(FieldMismatch("version", buf[0], version));
  if (buf.size() < 2) return R::NeedMore();
  size_t n = buf[1];
  if (buf.size() < 2 + n) return R::NeedMore();
  bool none = false, user_pass = false;
  for (uint8_t m : buf.subspan(2, n)) {
    none = none || m == authNoneRequired;
    user_pass = user_pass || m == authUsernamePassword;
  }
  return R::Done(user_pass ? authUsernamePassword
                 : none    ? authNoneRequired
                           : authNoAcceptableMethods,
                 2 + n);
}

ParseResult<vp::Args> parseAuthRequest(std::span<const uint8_t> buf) {
  using R = ParseResult<vp::Args>;
  if (buf.size() < 1) return R::NeedMore();
  if (buf[0] != authRFC1929Ver) return Fail(FieldMismatch("auth version", buf[0], authRFC1929Ver));
  if (buf.size() < 2) return R::NeedMore();
  size_t ulen = buf[1];
  if (ulen == 0) return Fail("username with 0 length");
  if (buf.size() < 2 + ulen + 1) return R::NeedMore();
  size_t plen = buf[2 + ulen];
  if (plen == 0) return Fail("password with 0 length");
  size_t total = 3 + ulen + plen;
  if (buf.size() < total) return R::NeedMore();
  std::string arg_str(reinterpret_cast<const char*>(buf.data() + 2), ulen);
  auto passwd = buf.subspan(3 + ulen, plen);
  // Tor sends a single NUL password when the arguments fit in the username.
  if (!(plen == 1 && passwd[0] == 0x00)) {
    arg_str.append(reinterpret_cast<const char*>(passwd.data()), plen);
  }
  auto args = parseClientParameters(arg_str);
  if (!args) return Fail(args.error());
  return R::Done(std::move(*args), total);
}

ParseResult<std::string> parseRequest(std::span<const uint8_t> buf) {
  using R = ParseResult<std::string>;
  if (buf.size() < 1) return R::NeedMore();
  if (buf[0] != version) return Fail(FieldMismatch("version", buf[0], version));
  if (buf.size() < 2) return R::NeedMore();
  if (buf[1] != cmdConnect) return Fail(FieldMismatch("command", buf[1], cmdConnect));
  if (buf.size() < 3) return R::NeedMore();
  if (buf[2] != rsv) return Fail(FieldMismatch("reserved", buf[2], rsv));
  if (buf.size() < 4) return R::NeedMore();
  std::string host;
  size_t pos = 4;
  switch (buf[3]) {
    case atypIPv4: {
      if (buf.size() < pos + 4) return R::NeedMore();
      host = Sprintf("%d.%d.%d.%d", buf[4], buf[5], buf[6], buf[7]);
      pos += 4;
      break;
    }
    case atypDomainName: {
      if (buf.size() < pos + 1) return R::NeedMore();
      size_t len = buf[pos];
      if (len == 0) return Fail("domain name with 0 length");
      if (buf.size() < pos + 1 + len) return R::NeedMore();
      host.assign(reinterpret_cast<const char*>(buf.data() + pos + 1), len);
      pos += 1 + len;
      break;
    }
    case atypIPv6: {
      if (buf.size() < pos + 16) return R::NeedMore();
      host = "[" + ipv6String(buf.subspan(pos).first<16>()) + "]";
      pos += 16;
      break;
    }
    default:
      return Fail(Sprintf("unsupported address type %s", Hex2(buf[3])));
  }
  if (buf.size() < pos + 2) return R::NeedMore();
  unsigned port = (unsigned(buf[pos]) << 8) | buf[pos + 1];
  return R::Done(host + ":" + std::to_string(port), pos + 2);
}

ReplyCode RequestFailureReply(std::span<const uint8_t> buf) {
  if (buf.empty() || buf[0] != version) return ReplyGeneralFailure;
  if (buf.size() < 2 || buf[1] != cmdConnect) return ReplyCommandNotSupported;
  if (buf.size() >= 4 && buf[2] == rsv && buf[3] != atypIPv4 && buf[3] != atypDomainName &&
      buf[3] != atypIPv6) {
    return ReplyAddressNotSupported;
  }
  return ReplyGeneralFailure;
}

Result<vp::Args> parseClientParameters(std::string_view arg_str) {
  vp::Args args;
  if (arg_str.empty()) return args;
  std::string acc;
  std::optional<std::string> key;
  bool escaped = false;
  for (size_t i = 0; i < arg_str.size(); i++) {
    char c = arg_str[i];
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
      if (!key || i == arg_str.size() - 1) return Fail(Sprintf("unexpected ';' at %d", i));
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
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) j++;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char part[8];
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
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
  auto req = co_await HandshakeSteps(conn);
  auto cleared = conn->SetDeadline(net::NoDeadline);
  if (!req) co_return Fail(req.error());
  if (!cleared) co_return Fail(cleared.error());
  co_return req;
}

asio::awaitable<Result<void>> Request::Reply(ReplyCode code) {
  auto msg = replyMessage(code);
  if (auto w = co_await conn_->Write(msg); !w) co_return Fail(w.error());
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
