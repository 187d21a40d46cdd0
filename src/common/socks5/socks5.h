// The server side of the SOCKS5 exchange with Tor (RFC 1928, with the
// username/password sub-negotiation of RFC 1929 carrying transport
// arguments).
//
// The exchange is strict: CONNECT only, the no-authentication and
// username/password methods only, 5 seconds for the whole handshake, and a
// client that sends a message before it has read the answer to the previous
// one is refused (the relay later reads the raw connection, so no byte may
// be left behind in our buffer).
//
// The wire messages are parsed by pure functions over byte buffers
// (parseGreeting, parseAuthRequest, parseRequest, parseClientParameters);
// Handshake is the thin coroutine that feeds them through net::ReadUntil.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/socks5/constants.h"
#include "core/args.h"
#include "core/error.h"
#include "core/parse_result.h"
#include "net/conn.h"

namespace vp::common::socks5 {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds requestTimeout{5};

// The size of the receive buffer: larger than any message of the exchange.
inline constexpr size_t bufferSize = 4096;

// A parsed CONNECT request. Reply sends the one final answer; after a
// successful reply the caller relays over the raw connection.
class Request {
 public:
  std::string Target;  // "192.0.2.1:443", "[2001:db8::1]:80" or "name:port"
  vp::Args Args;       // empty when the client chose no authentication

  // Sends VER, code, RSV, ATYP IPv4, 0.0.0.0, port 0; then flushes and
  // checks for trailing data.
  asio::awaitable<Result<void>> Reply(ReplyCode code);

  Request() = default;
  explicit Request(net::ConnPtr conn) : conn_(std::move(conn)) {}

 private:
  net::ConnPtr conn_;
};

// Runs the server side up to and including the CONNECT request. On failure
// the only answer the client got is what was already written (0x05 0xFF,
// 0x01 0x01, or a refusal reply of the request); the caller closes.
asio::awaitable<Result<Request>> Handshake(net::ConnPtr conn);

// The most specific reply code for an outgoing dial error.
ReplyCode ErrorToReplyCode(const Error& err);

// ---- Pure parsers, exposed for testing. ----

// Each parses one message from the front of the bytes received so far.

// VER, NMETHODS, METHODS -> the chosen method: 0x02 over 0x00; 0xFF when
// neither is offered.
ParseResult<uint8_t> parseGreeting(std::span<const uint8_t> buf);

// The RFC 1929 request: VER, ULEN, UNAME, PLEN, PASSWD; the arguments are
// the username followed by the password (a lone 0x00 password adds nothing).
ParseResult<vp::Args> parseAuthRequest(std::span<const uint8_t> buf);

// The CONNECT request -> the target, "host:port".
ParseResult<std::string> parseRequest(std::span<const uint8_t> buf);

// The reply refusing a request that failed with `buf` received, whether the
// parser refused it or a read of more failed: it depends on the field the
// request failed at or was waiting for.
ReplyCode RequestFailureReply(std::span<const uint8_t> buf);

// key=value pairs separated by ';', '\' escaping the next character.
Result<vp::Args> parseClientParameters(std::string_view argStr);

// The 10-byte reply message.
std::array<uint8_t, 10> replyMessage(ReplyCode code);

// RFC 5952 text of a 16-byte IPv6 address (an IPv4-mapped one in dotted decimal).
std::string ipv6String(std::span<const uint8_t, 16> addr);

}  // namespace vp::common::socks5
