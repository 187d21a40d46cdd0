// The SOCKS5 messages of the exchange with Tor as pure functions over the
// bytes received so far: no I/O, so the front end's coroutine, the unit
// tests and the fuzzer all drive the same code.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/args.h"
#include "core/error.h"
#include "core/parse_result.h"
#include "socks5server/constants.h"

namespace vp::socks5server {

// Each parses one message from the front of the bytes received so far.

// VER, NMETHODS, METHODS -> the chosen method: 0x02 over 0x00; 0xFF when
// neither is offered.
ParseResult<uint8_t> ParseGreeting(std::span<const uint8_t> buf);

// The RFC 1929 request: VER, ULEN, UNAME, PLEN, PASSWD; the arguments are
// the username followed by the password (a lone 0x00 password adds nothing).
ParseResult<vp::Args> ParseAuthRequest(std::span<const uint8_t> buf);

// The CONNECT request -> the target, "host:port".
ParseResult<std::string> ParseRequest(std::span<const uint8_t> buf);

// The reply refusing a request that failed with `buf` received, whether the
// parser refused it or a read of more failed: it depends on the field the
// request failed at or was waiting for.
ReplyCode RequestFailureReply(std::span<const uint8_t> buf);

// key=value pairs separated by ';', '\' escaping the next character.
Result<vp::Args> ParseClientParameters(std::string_view arg_str);

// The 10-byte reply message.
std::array<uint8_t, 10> ReplyMessage(ReplyCode code);

// RFC 5952 text of a 16-byte IPv6 address (an IPv4-mapped one in dotted decimal).
std::string Ipv6String(std::span<const uint8_t, 16> addr);

}  // namespace vp::socks5server
