#include "socks5server/server.h"

#include <cerrno>

#include "core/byte_queue.h"
#include "core/format.h"
#include "net/read_until.h"

namespace vp::socks5server {

namespace {

// The bytes received from the client and not yet consumed live in one
// queue. A read only happens when a parser asks for more, so whatever is
// left there after a message is data the client sent ahead of our answer.
constexpr net::ReadLimits kReadLimits{.read_size = kBufferSize, .max_buffered = kBufferSize};

// Writes what is pending, then refuses bytes the client sent too early
// unless pipelining is accepted.
asio::awaitable<Result<void>> FlushBuffers(net::Conn& c, const ByteQueue& rd,
                                           std::span<const uint8_t> pending, Pipelining p) {
  if (!pending.empty()) {
    if (auto w = co_await c.Write(pending); !w) co_return Fail(w.error());
  }
  if (p == Pipelining::kRefused && rd.Size() > 0) {
    co_return Fail(Sprintf("read buffer has %d bytes of trailing data", rd.Size()));
  }
  co_return Result<void>{};
}

// Sends an answer whose fate does not matter: the exchange is failing anyway.
asio::awaitable<void> SendIgnoringErrors(net::Conn& c, std::span<const uint8_t> msg) {
  (void)co_await c.Write(msg);
}

asio::awaitable<Result<uint8_t>> NegotiateAuth(net::Conn& c, ByteQueue& rd, Pipelining p) {
  auto method = co_await net::ReadUntil(c, rd, ParseGreeting, kReadLimits);
  if (!method) co_return Fail(method.error());
  const uint8_t answer[] = {kVersion, *method};
  if (auto f = co_await FlushBuffers(c, rd, answer, p); !f) co_return Fail(f.error());
  co_return *method;
}

asio::awaitable<Result<vp::Args>> AuthRfc1929(net::Conn& c, ByteQueue& rd) {
  static constexpr uint8_t kFailure[] = {kAuthRfc1929Ver, kAuthRfc1929Fail};
  auto args = co_await net::ReadUntil(c, rd, ParseAuthRequest, kReadLimits);
  if (!args) {
    co_await SendIgnoringErrors(c, kFailure);
    co_return Fail(args.error());
  }
  co_return std::move(*args);
}

asio::awaitable<Result<vp::Args>> Authenticate(net::Conn& c, ByteQueue& rd, uint8_t method,
                                               Pipelining p) {
  if (method == kAuthNoneRequired) {
    if (auto f = co_await FlushBuffers(c, rd, {}, p); !f) co_return Fail(f.error());
    co_return vp::Args{};
  }
  if (method == kAuthUsernamePassword) {
    auto args = co_await AuthRfc1929(c, rd);
    if (!args) co_return Fail(args.error());
    static constexpr uint8_t kSuccess[] = {kAuthRfc1929Ver, kAuthRfc1929Success};
    if (auto f = co_await FlushBuffers(c, rd, kSuccess, p); !f) co_return Fail(f.error());
    co_return std::move(*args);
  }
  co_return Fail("no acceptable authentication methods");
}

asio::awaitable<Result<std::string>> ReadCommand(net::Conn& c, ByteQueue& rd, Pipelining p) {
  auto target = co_await net::ReadUntil(c, rd, ParseRequest, kReadLimits);
  if (!target) {
    co_await SendIgnoringErrors(c, ReplyMessage(RequestFailureReply(rd.Data())));
    co_return Fail(target.error());
  }
  if (auto f = co_await FlushBuffers(c, rd, {}, p); !f) co_return Fail(f.error());
  co_return std::move(*target);
}

asio::awaitable<Result<Request>> HandshakeSteps(net::ConnPtr conn, Pipelining p) {
  ByteQueue rd;
  auto method = co_await NegotiateAuth(*conn, rd, p);
  if (!method) co_return Fail(method.error());
  auto args = co_await Authenticate(*conn, rd, *method, p);
  if (!args) co_return Fail(args.error());
  auto target = co_await ReadCommand(*conn, rd, p);
  if (!target) co_return Fail(target.error());
  Request req(conn);
  req.target = std::move(*target);
  req.args = std::move(*args);
  const auto rest = rd.Data();
  req.early_data.assign(rest.begin(), rest.end());
  co_return req;
}

}  // namespace

asio::awaitable<Result<Request>> Handshake(net::ConnPtr conn, Pipelining pipelining) {
  if (auto d = conn->SetDeadline(net::Clock::now() + kRequestTimeout); !d)
    co_return Fail(d.error());
  auto req = co_await HandshakeSteps(conn, pipelining);
  auto cleared = conn->SetDeadline(net::kNoDeadline);
  if (!req) co_return Fail(req.error());
  if (!cleared) co_return Fail(cleared.error());
  co_return req;
}

asio::awaitable<Result<void>> Request::Reply(ReplyCode code) {
  auto msg = ReplyMessage(code);
  if (auto w = co_await conn_->Write(msg); !w) co_return Fail(w.error());
  // Nothing is read after the request, so nothing can be left over.
  co_return Result<void>{};
}

ReplyCode ErrorToReplyCode(const Error& err) {
  if (err.Kind() != ErrorKind::kOp) return kReplyGeneralFailure;
  switch (err.Errno()) {
    case EADDRNOTAVAIL:
      return kReplyAddressNotSupported;
    case ENETUNREACH:
      return kReplyNetworkUnreachable;
    case EHOSTUNREACH:
      return kReplyHostUnreachable;
    case ECONNREFUSED:
    case ECONNRESET:
      return kReplyConnectionRefused;
    case ETIMEDOUT:
      return kReplyTtlExpired;
    default:
      return kReplyGeneralFailure;
  }
}

}  // namespace vp::socks5server
