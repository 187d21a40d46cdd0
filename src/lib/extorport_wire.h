// The Extended ORPort's wire checks as pure functions over bytes: the auth
// cookie file, the command frames we send and Tor's answer to them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vp::lib {

inline constexpr uint16_t kExtOrCmdDone = 0x0000;
inline constexpr uint16_t kExtOrCmdUserAddr = 0x0001;
inline constexpr uint16_t kExtOrCmdTransport = 0x0002;
inline constexpr uint16_t kExtOrCmdOkay = 0x1000;
inline constexpr uint16_t kExtOrCmdDeny = 0x1001;

inline constexpr uint8_t kExtOrAuthSafeCookie = 0x01;
inline constexpr size_t kExtOrNonceLen = 32;
inline constexpr size_t kExtOrHashLen = 32;
inline constexpr size_t kAuthCookieLen = 32;
inline constexpr std::string_view kAuthCookieHeader = "! Extended ORPort Auth Cookie !\n";
inline constexpr std::string_view kServerHashText =
    "ExtORPort authentication server-to-client hash";
inline constexpr std::string_view kClientHashText =
    "ExtORPort authentication client-to-server hash";

using AuthCookie = std::array<uint8_t, kAuthCookieLen>;
using ExtOrNonce = std::array<uint8_t, kExtOrNonceLen>;
using ExtOrHash = std::array<uint8_t, kExtOrHashLen>;

// The cookie from the file's whole contents (a reader stops after 65 bytes).
Result<AuthCookie> ParseAuthCookie(std::span<const uint8_t> contents);

// One command frame: type, body length, body.
Result<std::vector<uint8_t>> ExtOrCommand(uint16_t cmd, std::string_view body);
// What Tor's answer to our metadata means.
Result<void> ExtOrReplyStatus(uint16_t cmd);

}  // namespace vp::lib
