// The Extended ORPort's wire checks as pure functions over bytes: the auth
// cookie file, the command frames we send and Tor's answer to them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vp::vesperproxy {

inline constexpr uint16_t extOrCmdDone = 0x0000;
inline constexpr uint16_t extOrCmdUserAddr = 0x0001;
inline constexpr uint16_t extOrCmdTransport = 0x0002;
inline constexpr uint16_t extOrCmdOkay = 0x1000;
inline constexpr uint16_t extOrCmdDeny = 0x1001;

inline constexpr uint8_t extOrAuthSafeCookie = 0x01;
inline constexpr size_t extOrNonceLen = 32;
inline constexpr size_t extOrHashLen = 32;
inline constexpr size_t authCookieLen = 32;
inline constexpr std::string_view authCookieHeader = "! Extended ORPort Auth Cookie !\n";
inline constexpr std::string_view serverHashText = "ExtORPort authentication server-to-client hash";
inline constexpr std::string_view clientHashText = "ExtORPort authentication client-to-server hash";

using AuthCookie = std::array<uint8_t, authCookieLen>;
using ExtOrNonce = std::array<uint8_t, extOrNonceLen>;
using ExtOrHash = std::array<uint8_t, extOrHashLen>;

// The cookie from the file's whole contents (a reader stops after 65 bytes).
Result<AuthCookie> parseAuthCookie(std::span<const uint8_t> contents);

// One command frame: type, body length, body.
Result<std::vector<uint8_t>> extOrCommand(uint16_t cmd, std::string_view body);
// What Tor's answer to our metadata means.
Result<void> extOrReplyStatus(uint16_t cmd);

}  // namespace vp::vesperproxy
