// The SOCKS5 client's messages as pure functions, so they can be tested
// and fuzzed without sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "socks5server/constants.h"

namespace vp::proxy {

struct Socks5Auth {
  std::string username;  // 1 to 255 bytes
  std::string password;  // 1 to 255 bytes
};

namespace socks5 {

// The method offer: no authentication, and username/password when there are
// credentials.
std::vector<uint8_t> Greeting(const std::optional<Socks5Auth>& auth);
// The RFC 1929 request; the caller guarantees the lengths.
std::vector<uint8_t> UserPassRequest(const Socks5Auth& auth);
// The CONNECT request for "host:port".
Result<std::vector<uint8_t>> ConnectRequest(const std::string& addr);
// The text of a reply code other than success.
std::string ReplyText(uint8_t rep);

}  // namespace socks5

}  // namespace vp::proxy
