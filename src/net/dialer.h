// The direct TCP dial.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <optional>
#include <string>

#include "net/conn.h"

namespace vp::net {

// The local addresses outgoing connections start from, one per family;
// none: the system chooses.
struct BindAddrs {
  std::optional<asio::ip::address_v4> v4;
  std::optional<asio::ip::address_v6> v6;
};

// Connects to "host:port" over "tcp", "tcp4" or "tcp6", resolving names
// asynchronously. Errors are "dial" operation errors.
asio::awaitable<Result<ConnPtr>> DialTcp(std::string network, std::string address);
// The same, each attempt bound first (any port) to the address of `local`
// of the target's family, when there is one.
asio::awaitable<Result<ConnPtr>> DialTcp(std::string network, std::string address, BindAddrs local);

// A DialFunc for DialTcp.
DialFunc DirectDialer();
DialFunc DirectDialer(BindAddrs local);

}  // namespace vp::net
