// The SOCKS4 messages of the "socks4a" dialer as pure functions: the
// CONNECT request built from the target, and the check of the proxy's reply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace vp::proxy {

inline constexpr uint8_t socks4Version = 4;
inline constexpr uint8_t socks4CommandConnect = 1;
inline constexpr uint8_t socks4Null = 0;
inline constexpr uint8_t socks4ReplyVersion = 0;
inline constexpr uint8_t socks4Granted = 90;
inline constexpr uint8_t socks4Rejected = 91;
inline constexpr uint8_t socks4RejectedIdentdFailed = 92;
inline constexpr uint8_t socks4RejectedIdentdMismatch = 93;

// The CONNECT request for addr, or why addr cannot be sent.
Result<std::vector<uint8_t>> socks4Request(const std::string& network, const std::string& addr,
                                           const std::string& username);

// Checks the 8-byte reply; success means the tunnel is open.
Result<void> socks4CheckReply(const uint8_t (&reply)[8]);

}  // namespace vp::proxy
