// A small HTTP/1.1 client for one polling session.
//
// It sends POST requests and reads their answers, over TLS when asked
// (verified against the system's default trust store, so SSL_CERT_FILE and
// SSL_CERT_DIR apply, and against the host name it connected to, which is also
// sent as the TLS server name). Every TCP connection comes from the DialFunc it
// was made with; an answer that leaves the connection usable keeps it open for
// the next request. It asks for gzip and decodes it. No time-outs: an exchange
// lasts as long as the server takes.
//
// One client belongs to one session and is used by one coroutine at a time, on
// the executor it was made with.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "net/conn.h"

namespace vp::transports::courierlite {

namespace asio = boost::asio;

// Where one request goes.
struct HttpTarget {
  bool tls = false;
  std::string host;  // dialled, verified and named in SNI; IPv6 without brackets
  std::string port;
  std::string host_header;     // the Host header's value
  std::string request_target;  // "/path?query"
};

struct HttpResponse {
  int status = 0;
  // For status 200: the first bytes of the decoded body, at most the limit
  // Post was given. Empty for any other status.
  std::vector<uint8_t> body;
  // Set when reading the body failed part way; `body` holds what came before.
  std::optional<Error> body_error;
};

class HttpClient {
 public:
  HttpClient(asio::any_io_executor ex, net::DialFunc dial);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange. Fails only on a transport error (dial, TLS, writing the
  // request, reading the status line and headers). A kept-alive connection
  // the server has meanwhile dropped is replaced once, transparently.
  asio::awaitable<Result<HttpResponse>> Post(
      const HttpTarget& target, std::span<const uint8_t> body,
      const std::vector<std::pair<std::string, std::string>>& headers, size_t body_limit);

  // Closes the kept-alive connection, if any.
  void CloseIdle();

 private:
  struct Connection;
  asio::awaitable<Result<std::unique_ptr<Connection>>> Connect(const HttpTarget& target);

  asio::any_io_executor ex_;
  net::DialFunc dial_;
  std::unique_ptr<Connection> idle_;
  std::unique_ptr<uint8_t[]> scratch_;  // where answers are read, body_limit long
  size_t scratch_size_ = 0;
  struct TlsContext;
  std::unique_ptr<TlsContext> tls_;
};

}  // namespace vp::transports::courierlite
