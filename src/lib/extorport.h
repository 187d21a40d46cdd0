// The connection to Tor on the bridge side: the plain ORPort, or the
// Extended ORPort with SAFE_COOKIE authentication, followed by the client's
// address (USERADDR) and the transport's name (TRANSPORT).
//
// The wire checks are the pure functions of extorport_wire.h (the cookie
// file, the command frames, Tor's reply); the coroutines here only move bytes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "lib/extorport_wire.h"
#include "net/conn.h"
#include "pt/config.h"

namespace vp::lib {

namespace asio = boost::asio;

// Reads the file anew, with the error texts of a damaged cookie file.
Result<AuthCookie> ReadAuthCookieFile(const std::string& path);

// HMAC-SHA256(cookie, text || client nonce || server nonce).
ExtOrHash ComputeExtOrHash(const AuthCookie& cookie, std::string_view text,
                           const ExtOrNonce& client_nonce, const ExtOrNonce& server_nonce);

// SAFE_COOKIE, then USERADDR (if `addr` is not empty), TRANSPORT (if `name`
// is not empty) and DONE, then Tor's OKAY or DENY.
asio::awaitable<Result<void>> ExtOrPortAuthenticate(net::Conn& c, const std::string& cookie_path);
asio::awaitable<Result<void>> ExtOrPortSetMetadata(net::Conn& c, const std::string& addr,
                                                   const std::string& name);

// Whether ConnectToTor talks to an Extended ORPort.
bool UsesExtOrPort(const pt::ServerConfig& info);

// Opens the connection to Tor for one client: the plain ORPort without an
// Extended ORPort (or without a cookie file); otherwise the Extended ORPort,
// with 5 seconds for the whole exchange. `dialed`, when given, is handed the
// Extended ORPort connection as soon as it is open, so that the caller can
// end the exchange early by closing it.
asio::awaitable<Result<net::ConnPtr>> ConnectToTor(
    const pt::ServerConfig& info, std::string client_addr, std::string method_name,
    std::function<void(const net::ConnPtr&)> dialed = nullptr);

}  // namespace vp::lib
