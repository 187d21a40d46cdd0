#include "net/address.h"

#include <gtest/gtest.h>

namespace vp::net {
namespace {

std::string Describe(const std::expected<asio::ip::tcp::endpoint, IpPortError>& r) {
  if (r) return EndpointString(*r);
  // Indexed by the numeric value of the fault, so the names must follow the enumerators in order
  // and number.
  static constexpr const char* kNames[] = {"split",  "no host",     "no port",
                                           "not ip", "port syntax", "port range"};
  const IpPortError& e = r.error();
  std::string s = kNames[static_cast<int>(e.fault)];
  if (e.split) s += ": " + e.split->Message();
  return s;
}

TEST(ParseIpPort, FormsAndFaults) {
  const IpPortForm strict{};
  const IpPortForm bind{.bracketless_ipv6 = true, .max_port_digits = std::string_view::npos};
  const IpPortForm zoned{.zone = Zone::kAllowed};
  struct Case {
    const char* in;
    const IpPortForm& form;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1:80", strict, "127.0.0.1:80"},
      {"[::1]:443", strict, "[::1]:443"},
      {"[::ffff:10.0.0.1]:1", strict, "10.0.0.1:1"},
      {"0.0.0.0:00080", strict, "0.0.0.0:80"},
      {"0.0.0.0:65535", strict, "0.0.0.0:65535"},
      {"::1:443", strict, "split: address ::1:443: too many colons in address"},
      {"1.2.3.4", strict, "split: address 1.2.3.4: missing port in address"},
      {":80", strict, "no host"},
      {"1.2.3.4:", strict, "no port"},
      {"[]:80", strict, "no host"},
      {"name:80", strict, "not ip"},
      {"1.2.3.256:80", strict, "not ip"},
      {"fe80::1%lo:80", bind, "not ip"},
      {"[fe80::1%lo]:80", strict, "not ip"},
      {"1.2.3.4:http", strict, "port syntax"},
      {"1.2.3.4:-1", strict, "port syntax"},
      {"1.2.3.4:+80", strict, "port syntax"},
      {"1.2.3.4:000080", strict, "port syntax"},  // six digits
      {"1.2.3.4:65536", strict, "port range"},
      // The bind-address form: IPv6 without brackets, ports of any length.
      {"::1:443", bind, "[::1]:443"},
      {"2001:db8::7:9000", bind, "[2001:db8::7]:9000"},
      {"[::1]:443", bind, "[::1]:443"},
      {"1.2.3.4:000080", bind, "1.2.3.4:80"},
      {"1.2.3.4:99999999999", bind, "port range"},
      {"::1", bind, "not ip"},  // "[:]:1"
      {"1.2.3.4", bind, "split: address 1.2.3.4: missing port in address"},
      {"a:b:[c]:1", bind, "split: address [a:b:[c]]:1: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(ParseIpPort(c.in, c.form)), c.want) << c.in;
  }
  // Zones only where a caller takes them.
  auto zone = ParseIpPort("[fe80::1%lo]:80", zoned);
  ASSERT_TRUE(zone.has_value()) << Describe(zone);
  EXPECT_EQ(zone->port(), 80);
}

TEST(ParseEndpoint, KeepsItsOwnWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"[::1]:9", "[::1]:9"},
      {"name:80", "address name: invalid IP address"},
      {"name:", "address name: invalid IP address"},
      {":80", "address : invalid IP address"},
      {"1.2.3.4:", "address 1.2.3.4:: invalid port"},
      {"1.2.3.4:70000", "address 1.2.3.4:70000: invalid port"},
      {"1.2.3.4:x", "address 1.2.3.4:x: invalid port"},
      {"nocolon", "address nocolon: missing port in address"},
  };
  for (auto [in, want] : cases) {
    auto r = ParseEndpoint(in);
    EXPECT_EQ(r ? EndpointString(*r) : r.error().Message(), want) << in;
  }
}

TEST(ParsePortDigits, DigitsOnlyAndSaturated) {
  EXPECT_EQ(ParsePortDigits("0"), 0u);
  EXPECT_EQ(ParsePortDigits("65535"), 65535u);
  // Anything above 65535 comes back as 65536, which lets a caller tell a number out of range from
  // malformed text, which gives nullopt.
  EXPECT_EQ(ParsePortDigits("99999"), 65536u);
  // Leading zeros count towards the default limit of five digits, so six characters fail until the
  // limit is raised.
  EXPECT_EQ(ParsePortDigits("000001"), std::nullopt);
  EXPECT_EQ(ParsePortDigits("000001", 6), 1u);
  EXPECT_EQ(ParsePortDigits(""), std::nullopt);
  EXPECT_EQ(ParsePortDigits("8 0"), std::nullopt);
  EXPECT_EQ(ParsePortDigits("-1"), std::nullopt);
}

}  // namespace
}  // namespace vp::net
