// The connection to Tor on the bridge side: the plain ORPort, or the
// Extended ORPort with SAFE_COOKIE authentication, followed by the client's
// address (USERADDR) and the transport's name (TRANSPORT).
//
// The wire checks are pure functions over bytes (the cookie file, the
// command frames, Tor's reply); the coroutines around them only move bytes.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/conn.h"
#include "pt/config.h"

namespace vp::vesperproxy {

namespace asio = boost::asio;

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
// Reads the file anew, with the error texts of a damaged cookie file.
Result<AuthCookie> readAuthCookieFile(const std::string& path);

// HMAC-SHA256(cookie, text || client nonce || server nonce).
ExtOrHash extOrHash(const AuthCookie& cookie, std::string_view text, const ExtOrNonce& clientNonce,
                    const ExtOrNonce& serverNonce);

// One command frame: type, body length, body.
Result<std::vector<uint8_t>> extOrCommand(uint16_t cmd, std::string_view body);
// What Tor's answer to our metadata means.
Result<void> extOrReplyStatus(uint16_t cmd);

// SAFE_COOKIE, then USERADDR (if `addr` is not empty), TRANSPORT (if `name`
// is not empty) and DONE, then Tor's OKAY or DENY.
asio::awaitable<Result<void>> extOrPortAuthenticate(net::Conn& c, const std::string& cookiePath);
asio::awaitable<Result<void>> extOrPortSetMetadata(net::Conn& c, const std::string& addr,
                                                   const std::string& name);

// Opens the connection to Tor for one client: the plain ORPort without an
// Extended ORPort (or without a cookie file); otherwise the Extended ORPort,
// with 5 seconds for the whole exchange.
asio::awaitable<Result<net::ConnPtr>> connectToTor(const pt::ServerConfig& info,
                                                   std::string clientAddr, std::string methodName);

}  // namespace vp::vesperproxy
