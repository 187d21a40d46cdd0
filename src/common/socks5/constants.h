// The numbers of SOCKS5 (RFC 1928) and of its username/password
// sub-negotiation (RFC 1929), for both ends the program speaks: the front end
// Tor connects to and the dialer through an upstream SOCKS5 proxy.
#pragma once

#include <cstdint>

namespace vp::common::socks5 {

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

}  // namespace vp::common::socks5
