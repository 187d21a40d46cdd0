#include "core/error.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/system_error.h"

namespace vp {

namespace {

std::shared_ptr<const ErrorData> PlainData(std::string message) {
  auto d = std::make_shared<ErrorData>();
  d->message = std::move(message);
  return d;
}

}  // namespace

std::string ErrnoText(int err) {
  switch (err) {
    // The texts peers and logs are used to, rather than glibc's variants.
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset by peer";
    case EPIPE:
      return "broken pipe";
    case ETIMEDOUT:
      return "connection timed out";
    case ENETUNREACH:
      return "network is unreachable";
    case EHOSTUNREACH:
      return "no route to host";
    case EMFILE:
      return "too many open files";
    case ENOTSUP:
      return "operation not supported";
    default:
      return SystemErrorText(err);
  }
}

namespace {

bool TemporaryErrno(int err) {
  return err == EINTR || err == EMFILE || err == ENFILE || err == EAGAIN || err == ETIMEDOUT ||
         err == ECONNRESET || err == ECONNABORTED || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

Error::Error(std::string message) : d_(PlainData(std::move(message))) {}

// Op leaves its own flag false, so the answer comes from the cause: for an Op around
// FromErrno(ETIMEDOUT) the first link says no, its kind is kOp, and the second link says yes. A
// link of another kind ends the walk with its own flag.
bool Error::Timeout() const {
  for (const ErrorData* d = d_.get(); d != nullptr; d = d->cause.get()) {
    if (d->timeout) return true;
    if (d->kind != ErrorKind::kOp) break;
  }
  return false;
}

// Same walk as Timeout, but a time-out counts as temporary too, whatever the temporary flag says.
bool Error::Temporary() const {
  for (const ErrorData* d = d_.get(); d != nullptr; d = d->cause.get()) {
    if (d->temporary || d->timeout) return true;
    if (d->kind != ErrorKind::kOp) break;
  }
  return false;
}

// Unlike Timeout, this passes through links of every kind. Zero means that no link carries a
// number.
int Error::Errno() const {
  for (const ErrorData* d = d_.get(); d != nullptr; d = d->cause.get()) {
    if (d->sys_errno != 0) return d->sys_errno;
  }
  return 0;
}

bool Error::Is(const Error& sentinel) const {
  for (const ErrorData* d = d_.get(); d != nullptr; d = d->cause.get()) {
    if (d == sentinel.d_.get() || d->advised.get() == sentinel.d_.get()) return true;
  }
  return false;
}

const std::string& Error::Advice() const {
  for (const ErrorData* d = d_.get(); d != nullptr; d = d->cause.get()) {
    if (!d->advice.empty()) return d->advice;
  }
  return d_->advice;
}

Error Error::WithAdvice(std::string advice) const {
  auto d = std::make_shared<ErrorData>(*d_);
  d->advice = std::move(advice);
  d->advised = d_->advised ? d_->advised : d_;
  return Error(std::move(d));
}

Error Error::Wrap(std::string message, const Error& cause) {
  // The copy carries over the cause's own flags, errno and address fields; the message, cause,
  // kind and type name are then replaced. With kind kPlain, IsNetwork() is false for the wrapper
  // even around a network error.
  auto d = std::make_shared<ErrorData>(*cause.d_);
  d->message = std::move(message);
  d->cause = cause.d_;
  d->kind = ErrorKind::kPlain;
  d->type_name = "core.WrappedError";
  return Error(std::move(d));
}

Error Error::Named(std::string message, std::string type_name) {
  auto d = std::make_shared<ErrorData>();
  d->message = std::move(message);
  d->type_name = std::move(type_name);
  return Error(std::move(d));
}

Error Error::FromErrno(int err) {
  auto d = std::make_shared<ErrorData>();
  d->message = ErrnoText(err);
  d->type_name = "core.Errno";
  d->kind = ErrorKind::kNet;
  d->sys_errno = err;
  // EAGAIN is also what a socket call returns when its SO_RCVTIMEO or SO_SNDTIMEO runs out.
  d->timeout = err == ETIMEDOUT || err == EAGAIN;
  d->temporary = TemporaryErrno(err);
  return Error(std::move(d));
}

Error Error::Op(std::string op, std::string network, std::string local, std::string remote,
                const Error& cause) {
  auto d = std::make_shared<ErrorData>();
  // Copied rather than moved, since op is still needed for its own field below. Empty parts drop
  // out of the text together with their separator.
  std::string msg = op;
  if (!network.empty()) msg += " " + network;
  if (!local.empty() && !remote.empty()) {
    msg += " " + local + "->" + remote;
  } else if (!remote.empty()) {
    msg += " " + remote;
  } else if (!local.empty()) {
    msg += " " + local;
  }
  msg += ": " + cause.Message();
  d->message = std::move(msg);
  d->type_name = "net.OpError";
  d->kind = ErrorKind::kOp;
  d->op = std::move(op);
  d->network = std::move(network);
  d->local = std::move(local);
  d->remote = std::move(remote);
  d->cause = cause.Handle();
  // Takes the first number in the cause's chain, so it is found even when the cause is itself a
  // wrapper.
  d->sys_errno = cause.Errno();
  return Error(std::move(d));
}

Error Error::TimeoutError(std::string message) {
  auto d = std::make_shared<ErrorData>();
  d->message = std::move(message);
  d->type_name = "net.TimeoutError";
  d->kind = ErrorKind::kNet;
  d->timeout = true;
  d->temporary = true;
  return Error(std::move(d));
}

Error Error::Dns(std::string message, std::string name, std::string server) {
  auto d = std::make_shared<ErrorData>();
  d->message = "lookup " + name + (server.empty() ? "" : " on " + server) + ": " + message;
  d->type_name = "net.DNSError";
  d->kind = ErrorKind::kDns;
  d->subject = std::move(name);
  d->server = std::move(server);
  // The bare message is kept as the cause so the scrubber can print it alone.
  d->cause = PlainData(std::move(message));
  return Error(std::move(d));
}

Error Error::Addr(std::string message, std::string addr) {
  auto d = std::make_shared<ErrorData>();
  d->message = "address " + addr + ": " + message;
  d->type_name = "net.AddrError";
  d->kind = ErrorKind::kAddr;
  d->subject = std::move(addr);
  d->cause = PlainData(std::move(message));
  return Error(std::move(d));
}

Error Error::InvalidAddr(std::string message) {
  auto d = std::make_shared<ErrorData>();
  d->message = std::move(message);
  d->type_name = "net.InvalidAddrError";
  d->kind = ErrorKind::kInvalidAddr;
  return Error(std::move(d));
}

Error Error::UnknownNetwork(const std::string& network) {
  auto d = std::make_shared<ErrorData>();
  d->message = "unknown network " + network;
  d->type_name = "net.UnknownNetworkError";
  d->kind = ErrorKind::kUnknownNetwork;
  return Error(std::move(d));
}

const Error kErrEof("EOF");
const Error kErrUnexpectedEof("unexpected EOF");
// Built by hand because it is a network error with neither an errno nor a time-out flag.
const Error kErrClosed = [] {
  auto d = std::make_shared<ErrorData>();
  d->message = "use of closed network connection";
  d->type_name = "core.Error";
  d->kind = ErrorKind::kNet;
  return Error(std::move(d));
}();
const Error kErrDeadlineExceeded = Error::TimeoutError();
const Error kErrNotSupported = Error::FromErrno(ENOTSUP);

void Panic(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  // _Exit runs no static destructors or atexit handlers and need not flush stdio, so the message
  // goes out by a direct write beforehand.
  std::_Exit(2);
}

}  // namespace vp
