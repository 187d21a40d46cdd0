// Addresses as text: "host:port" split and joined, and the one parser of a
// numeric "IP:port" that every configured address goes through.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace vp::net {

namespace asio = boost::asio;

// Formats an endpoint as Go does: "1.2.3.4:80", "[::1]:80".
std::string EndpointString(const asio::ip::tcp::endpoint& ep);

// Splits "host:port" at the last colon; a host containing a colon must be in
// square brackets (which are removed). Fails with an address error.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// The inverse: brackets hosts that contain a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The value of a port written as decimal digits, at most `max_digits` of
// them (leading zeros count); none for anything else. Values above 65535
// come back as 65536, for the caller to refuse in its own words.
std::optional<uint32_t> ParsePortDigits(std::string_view s, size_t max_digits = 5);

// Whether an IPv6 literal may carry a zone ("fe80::1%eth0").
enum class Zone { kRefused, kAllowed };

// An IP literal, without any name lookup; none for anything else.
std::optional<asio::ip::address> ParseIp(const std::string& host, Zone zone);

// The forms of "IP:port" a caller takes besides the strict one.
struct IpPortForm {
  // "2001:db8::1:443" as [2001:db8::1]:443: Tor has been known to write
  // IPv6 bind addresses without brackets. When the text does not split,
  // the last colon is taken as the port separator.
  bool bracketless_ipv6 = false;
  // A host with a zone ("fe80::1%eth0").
  Zone zone = Zone::kRefused;
  // The longest port text, leading zeros included.
  size_t max_port_digits = 5;
};

// What was wrong, checked in this order; callers word it their own way.
enum class IpPortFault : uint8_t {
  kSplit,       // not of the host:port form at all; `split` says why
  kNoHost,      // nothing before the port
  kNoPort,      // nothing after the colon
  kNotIp,       // the host is not an IP literal
  kPortSyntax,  // the port is not (short enough) decimal digits
  kPortRange,   // the port is above 65535
};

struct IpPortError {
  IpPortFault fault;
  std::optional<Error> split;  // kSplit: SplitHostPort's error
  std::string host, port;      // the parts as split
};

std::expected<asio::ip::tcp::endpoint, IpPortError> ParseIpPort(std::string_view text,
                                                                const IpPortForm& form = {});

// A numeric "IP:port" (IPv6 in brackets, zones allowed). Fails with address
// errors: "invalid IP address" naming the host, "invalid port" naming the
// whole text.
Result<asio::ip::tcp::endpoint> ParseEndpoint(std::string_view hostport);

}  // namespace vp::net
