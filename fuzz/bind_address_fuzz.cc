// The numeric "IP:port" parser every configured address goes through (bind
// addresses, the ORPort, a proxy's address, the outbound dialer), with each
// of the forms its callers ask for.
//
// What parses is an IP literal and a port of at most the allowed digits,
// and formats back to text that parses to the same endpoint; what is
// refused is refused for the fault it names.
//
// Input: form flags (1), then the address text.
#include <string>

#include "fuzz/fuzz_input.h"
#include "net/address.h"

namespace {

namespace net = vp::net;

bool AllDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vp::fuzz::FuzzInput in(data, size);
  const uint8_t flags = in.Byte();
  net::IpPortForm form;
  form.bracketless_ipv6 = flags & 1;
  form.zone = (flags & 2) ? net::Zone::kAllowed : net::Zone::kRefused;
  // Tor's own addresses take any number of leading zeros.
  form.max_port_digits = (flags & 4) ? std::string_view::npos : 1 + (flags >> 4) % 6;
  const std::string text(vp::fuzz::AsText(in.Rest()));

  auto ep = net::ParseIpPort(text, form);
  if (ep) {
    auto hp = net::SplitHostPort(text);
    if (!form.bracketless_ipv6) FUZZ_CHECK(hp.has_value());
    if (hp) {
      FUZZ_CHECK(AllDigits(hp->second) && hp->second.size() <= form.max_port_digits);
      FUZZ_CHECK(net::ParsePortDigits(hp->second, hp->second.size()) == ep->port());
      FUZZ_CHECK(form.zone == net::Zone::kAllowed || hp->first.find('%') == std::string::npos);
    }
    const auto addr = ep->address();
    if (!(addr.is_v6() && addr.to_v6().scope_id() != 0)) {
      // Formatting writes an IPv4-mapped address as IPv4.
      auto again = net::ParseIpPort(net::EndpointString(*ep));
      FUZZ_CHECK(again.has_value() && again->port() == ep->port());
      auto want = addr;
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        want = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
      }
      FUZZ_CHECK(again->address() == want);
    }
  } else {
    const net::IpPortError& e = ep.error();
    switch (e.fault) {
      case net::IpPortFault::kSplit:
        FUZZ_CHECK(e.split.has_value() && !e.split->Message().empty());
        break;
      case net::IpPortFault::kNoHost:
        FUZZ_CHECK(e.host.empty());
        break;
      case net::IpPortFault::kNoPort:
        FUZZ_CHECK(!e.host.empty() && e.port.empty());
        break;
      case net::IpPortFault::kNotIp:
        FUZZ_CHECK(!net::ParseIp(e.host, form.zone).has_value());
        break;
      case net::IpPortFault::kPortSyntax:
        FUZZ_CHECK(!AllDigits(e.port) || e.port.size() > form.max_port_digits);
        break;
      case net::IpPortFault::kPortRange:
        FUZZ_CHECK(AllDigits(e.port) &&
                   net::ParsePortDigits(e.port, e.port.size()).value_or(0) > 65535);
        break;
    }
  }

  return 0;
}
