// The SOCKS4 dialer behind the "socks4a" proxy scheme.
//
// It only ever sends the plain SOCKS4 form, with the destination as an IPv4
// address: Tor names bridges by address, so the domain-name extension is
// never needed and a target that is not IPv4 is refused before anything is
// sent. The stream it returns is the proxy connection, reporting the target
// as its remote address.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "net/conn.h"
#include "pt/proxy_uri.h"

namespace vp::proxy {

inline constexpr uint8_t socks4Version = 4;
inline constexpr uint8_t socks4CommandConnect = 1;
inline constexpr uint8_t socks4Null = 0;
inline constexpr uint8_t socks4ReplyVersion = 0;
inline constexpr uint8_t socks4Granted = 90;
inline constexpr uint8_t socks4Rejected = 91;
inline constexpr uint8_t socks4RejectedIdentdFailed = 92;
inline constexpr uint8_t socks4RejectedIdentdMismatch = 93;

struct socks4Proxy {
  std::string hostPort;  // the proxy, IP:port
  std::string username;  // sent as the USERID, possibly empty
  net::DialFunc forward;

  // Opens a stream to addr (an IPv4 "ip:port") through the proxy. The
  // dialer must outlive the call.
  boost::asio::awaitable<Result<net::ConnPtr>> Dial(std::string network, std::string addr) const;
};

socks4Proxy newSOCKS4(const pt::ProxyURI& uri, net::DialFunc forward);

// The CONNECT request for addr, or why addr cannot be sent.
Result<std::vector<uint8_t>> socks4Request(const std::string& network, const std::string& addr,
                                           const std::string& username);

// Checks the 8-byte reply; success means the tunnel is open.
Result<void> socks4CheckReply(const uint8_t (&reply)[8]);

}  // namespace vp::proxy
