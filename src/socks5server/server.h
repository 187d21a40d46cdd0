// The server side of the SOCKS5 exchange with Tor (RFC 1928, with the
// username/password sub-negotiation of RFC 1929 carrying transport
// arguments).
//
// The exchange is strict: CONNECT only, the no-authentication and
// username/password methods only, 5 seconds for the whole handshake. Tor
// waits for each answer, so for Tor's side a client that sends a message
// before it has read the answer to the previous one is refused. Other
// clients (vesper-tunnel's) may send greeting, authentication, request and
// even the first data in one write; what follows the request is handed to
// the caller with the request.
//
// The wire messages are parsed by the pure functions of wire.h; Handshake is
// the thin coroutine that feeds them through net::ReadUntil.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/error.h"
#include "net/conn.h"
#include "socks5server/constants.h"
#include "socks5server/wire.h"

namespace vp::socks5server {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kRequestTimeout{5};

// The size of the receive buffer: larger than any message of the exchange.
inline constexpr size_t kBufferSize = 4096;

// A parsed CONNECT request. Reply sends the one final answer; after a
// successful reply the caller relays over the raw connection.
class Request {
 public:
  std::string target;  // "192.0.2.1:443", "[2001:db8::1]:80" or "name:port"
  vp::Args args;       // empty when the client chose no authentication
  // Bytes the client sent after the request without waiting for the reply
  // (Pipelining::kAccepted only): the start of its stream.
  std::vector<uint8_t> early_data;

  // Sends VER, code, RSV, ATYP IPv4, 0.0.0.0, port 0; then flushes and
  // checks for trailing data.
  asio::awaitable<Result<void>> Reply(ReplyCode code);

  Request() = default;
  explicit Request(net::ConnPtr conn) : conn_(std::move(conn)) {}

 private:
  net::ConnPtr conn_;
};

// Whether a client may send a message before it has read the answer to the
// one before.
enum class Pipelining { kRefused, kAccepted };

// Runs the server side up to and including the CONNECT request. On failure
// the only answer the client got is what was already written (0x05 0xFF,
// 0x01 0x01, or a refusal reply of the request); the caller closes.
asio::awaitable<Result<Request>> Handshake(net::ConnPtr conn,
                                           Pipelining pipelining = Pipelining::kRefused);

// The most specific reply code for an outgoing dial error.
ReplyCode ErrorToReplyCode(const Error& err);
}  // namespace vp::socks5server
