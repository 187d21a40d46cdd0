// The parsers behind the configuration readers, exposed for their tests.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <string>
#include <string_view>

#include "core/args.h"
#include "core/error.h"
#include "pt/server_options.h"

namespace vp::pt::detail {

// A bind or ORPort address: "IP:port" with no name lookup; an IPv6 address
// may come with or without brackets ("::1:443" is [::1]:443).
Result<boost::asio::ip::tcp::endpoint> ResolveAddr(std::string_view addr_str);

// The form check of TOR_PT_PROXY made while the client environment is read;
// it writes no status line.
Result<void> CheckProxyForm(const std::string& value);

// A proxy's "IP:port", IP literal only (IPv6 in brackets), to a TCP address.
Result<boost::asio::ip::tcp::endpoint> ResolveAddrStr(const std::string& addr_str);

}  // namespace vp::pt::detail
