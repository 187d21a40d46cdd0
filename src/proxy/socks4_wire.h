// The SOCKS4 messages of the "socks4a" dialer as pure functions: the
// CONNECT request built from the target, and the check of the proxy's reply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace vp::proxy {

inline constexpr uint8_t kSocks4Version = 4;
inline constexpr uint8_t kSocks4CommandConnect = 1;
inline constexpr uint8_t kSocks4Null = 0;
inline constexpr uint8_t kSocks4ReplyVersion = 0;
inline constexpr uint8_t kSocks4Granted = 90;
inline constexpr uint8_t kSocks4Rejected = 91;
inline constexpr uint8_t kSocks4RejectedIdentdFailed = 92;
inline constexpr uint8_t kSocks4RejectedIdentdMismatch = 93;

// The CONNECT request for addr, or why addr cannot be sent.
Result<std::vector<uint8_t>> Socks4Request(const std::string& network, const std::string& addr,
                                           const std::string& username);

// Checks the 8-byte reply; success means the tunnel is open.
Result<void> Socks4CheckReply(const uint8_t (&reply)[8]);

}  // namespace vp::proxy
