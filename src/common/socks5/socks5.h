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
// Handshake is the thin coroutine that feeds them.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/args.h"
#include "core/error.h"
#include "net/conn.h"

namespace vp::common::socks5 {

namespace asio = boost::asio;

using ReplyCode = uint8_t;
inline constexpr ReplyCode ReplySucceeded = 0x00;
inline constexpr ReplyCode ReplyGeneralFailure = 0x01;
inline constexpr ReplyCode ReplyConnectionNotAllowed = 0x02;
inline constexpr ReplyCode ReplyNetworkUnreachable = 0x03;
inline constexpr ReplyCode ReplyHostUnreachable = 0x04;
inline constexpr ReplyCode ReplyConnectionRefused = 0x05;
inline constexpr ReplyCode ReplyTTLExpired = 0x06;
inline constexpr ReplyCode ReplyCommandNotSupported = 0x07;
inline constexpr ReplyCode ReplyAddressNotSupported = 0x08;

inline constexpr std::chrono::seconds requestTimeout{5};

inline constexpr uint8_t version = 0x05;
inline constexpr uint8_t authNoneRequired = 0x00;
inline constexpr uint8_t authUsernamePassword = 0x02;
inline constexpr uint8_t authNoAcceptableMethods = 0xff;
inline constexpr uint8_t authRFC1929Ver = 0x01;
inline constexpr uint8_t authRFC1929Success = 0x00;
inline constexpr uint8_t authRFC1929Fail = 0x01;
inline constexpr uint8_t cmdConnect = 0x01;
inline constexpr uint8_t rsv = 0x00;
inline constexpr uint8_t atypIPv4 = 0x01;
inline constexpr uint8_t atypDomainName = 0x03;
inline constexpr uint8_t atypIPv6 = 0x04;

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

// Outcome of parsing one message from the front of a buffer.
enum class Parse { Done, NeedMore, Failed };

struct GreetingResult {
  Parse status = Parse::NeedMore;
  size_t consumed = 0;
  uint8_t method = authNoAcceptableMethods;  // the chosen method
  std::optional<Error> err;
};
// VER, NMETHODS, METHODS. Chooses 0x02 over 0x00; 0xFF when neither is offered.
GreetingResult parseGreeting(std::span<const uint8_t> buf);

struct AuthResult {
  Parse status = Parse::NeedMore;
  size_t consumed = 0;
  vp::Args args;
  std::optional<Error> err;
};
// The RFC 1929 request: VER, ULEN, UNAME, PLEN, PASSWD; the arguments are
// the username followed by the password (a lone 0x00 password adds nothing).
AuthResult parseAuthRequest(std::span<const uint8_t> buf);

struct RequestResult {
  Parse status = Parse::NeedMore;
  size_t consumed = 0;
  std::string target;
  std::optional<Error> err;
  // On failure: the reply to send. While more bytes are needed: the reply
  // to send should the read of them fail (it depends on the field waited for).
  ReplyCode reply = ReplyGeneralFailure;
};
RequestResult parseRequest(std::span<const uint8_t> buf);

// key=value pairs separated by ';', '\' escaping the next character.
Result<vp::Args> parseClientParameters(std::string_view argStr);

// The 10-byte reply message.
std::array<uint8_t, 10> replyMessage(ReplyCode code);

// RFC 5952 text of a 16-byte IPv6 address (an IPv4-mapped one in dotted decimal).
std::string ipv6String(std::span<const uint8_t, 16> addr);

}  // namespace vp::common::socks5
