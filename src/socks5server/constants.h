// The numbers of SOCKS5 (RFC 1928) and of its username/password
// sub-negotiation (RFC 1929), for both ends the program speaks: the front end
// Tor connects to and the dialer through an upstream SOCKS5 proxy.
#pragma once

#include <cstdint>

namespace vp::socks5server {

using ReplyCode = uint8_t;
inline constexpr ReplyCode kReplySucceeded = 0x00;
inline constexpr ReplyCode kReplyGeneralFailure = 0x01;
inline constexpr ReplyCode kReplyConnectionNotAllowed = 0x02;
inline constexpr ReplyCode kReplyNetworkUnreachable = 0x03;
inline constexpr ReplyCode kReplyHostUnreachable = 0x04;
inline constexpr ReplyCode kReplyConnectionRefused = 0x05;
inline constexpr ReplyCode kReplyTtlExpired = 0x06;
inline constexpr ReplyCode kReplyCommandNotSupported = 0x07;
inline constexpr ReplyCode kReplyAddressNotSupported = 0x08;

inline constexpr uint8_t kVersion = 0x05;
inline constexpr uint8_t kAuthNoneRequired = 0x00;
inline constexpr uint8_t kAuthUsernamePassword = 0x02;
inline constexpr uint8_t kAuthNoAcceptableMethods = 0xff;
inline constexpr uint8_t kAuthRfc1929Ver = 0x01;
inline constexpr uint8_t kAuthRfc1929Success = 0x00;
inline constexpr uint8_t kAuthRfc1929Fail = 0x01;
inline constexpr uint8_t kCmdConnect = 0x01;
inline constexpr uint8_t kRsv = 0x00;
inline constexpr uint8_t kAtypIpv4 = 0x01;
inline constexpr uint8_t kAtypDomainName = 0x03;
inline constexpr uint8_t kAtypIpv6 = 0x04;

}  // namespace vp::socks5server
