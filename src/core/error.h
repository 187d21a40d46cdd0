// Error values and results.
//
// Every fallible operation returns Result<T>. An Error is an immutable,
// cheaply copied handle; two Errors are the same error when they share the
// same handle, which is how sentinel values such as kErrEof are recognised.
// Network errors keep their structure (operation, addresses, errno, cause)
// so the logger can scrub them and the SOCKS front end can classify them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vp {

// The kinds the address scrubber and the SOCKS reply mapping tell apart.
enum class ErrorKind : uint8_t {
  kPlain,           // not a network error
  kOp,              // a failed network operation: op, network, addresses, cause
  kDns,             // name resolution failure: message, name, server
  kAddr,            // address error: message, offending address
  kInvalidAddr,     // an address that cannot be parsed at all
  kUnknownNetwork,  // a network type that does not exist
  kNet,             // any other network error (a bare time-out, a syscall error)
};

struct ErrorData {
  std::string message;                   // the full message: what %s and %v print
  std::string type_name = "core.Error";  // what %T prints
  ErrorKind kind = ErrorKind::kPlain;
  bool timeout = false;
  bool temporary = false;
  int sys_errno = 0;  // the system error number when one is known
  // Op errors.
  std::string op, network, local, remote;
  // DNS errors (name), Addr errors (addr) share this field.
  std::string subject, server;
  std::shared_ptr<const ErrorData> cause;
  // What the operator can do about it, shown on a line of its own after the
  // message (which other programs and people match, so it stays as it is).
  std::string advice;
  // The error this one is an advised copy of, for Is().
  std::shared_ptr<const ErrorData> advised;
};

class Error {
 public:
  // A plain error with a fixed message.
  explicit Error(std::string message);
  explicit Error(std::shared_ptr<const ErrorData> data) : d_(std::move(data)) {}

  const std::string& Message() const { return d_->message; }
  const ErrorData& Data() const { return *d_; }
  ErrorKind Kind() const { return d_->kind; }
  bool IsNetwork() const { return d_->kind != ErrorKind::kPlain; }
  bool Timeout() const;
  bool Temporary() const;
  // The system error number of this error or of the first cause carrying one.
  int Errno() const;

  // What to do about this error or the first of its causes that says; empty
  // when nothing useful is known.
  const std::string& Advice() const;
  // The same error (same message, kind, causes and identity) with advice.
  Error WithAdvice(std::string advice) const;

  // Identity: this error is `sentinel`, or wraps it somewhere in its causes.
  bool Is(const Error& sentinel) const;
  bool operator==(const Error& other) const { return d_ == other.d_; }

  // An error with a new message that keeps `cause` reachable through Is().
  static Error Wrap(std::string message, const Error& cause);
  // A plain error of a type of its own, which %T prints as `type_name`.
  static Error Named(std::string message, std::string type_name);
  // A network error from a system error number (ECONNREFUSED, ...).
  static Error FromErrno(int err);
  // A failed network operation ("dial tcp 127.0.0.1:1: connect: connection refused").
  static Error Op(std::string op, std::string network, std::string local, std::string remote,
                  const Error& cause);
  // A time-out network error.
  static Error TimeoutError(std::string message = "i/o timeout");
  // Name resolution failure.
  static Error Dns(std::string message, std::string name, std::string server);
  // Address error (message and offending address).
  static Error Addr(std::string message, std::string addr);
  // An address that cannot be parsed at all.
  static Error InvalidAddr(std::string message);
  // A network type that does not exist ("unknown network udp9").
  static Error UnknownNetwork(const std::string& network);

  const std::shared_ptr<const ErrorData>& Handle() const { return d_; }

 private:
  std::shared_ptr<const ErrorData> d_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// Process-wide sentinels.
extern const Error kErrEof;               // end of stream
extern const Error kErrUnexpectedEof;     // stream ended inside a unit
extern const Error kErrClosed;            // "use of closed network connection"
extern const Error kErrDeadlineExceeded;  // "i/o timeout", a time-out network error
extern const Error kErrNotSupported;      // operation not supported (ENOTSUP)

// The text of a system error number as messages print it: the C library's
// wording with a lower-case first letter ("no such file or directory").
std::string ErrnoText(int err);

// Stops the program with a fixed message for a broken invariant.
[[noreturn]] void Panic(std::string_view message);

}  // namespace vp
