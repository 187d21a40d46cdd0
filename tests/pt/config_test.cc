#include <gtest/gtest.h>

#include "net/address.h"
#include "pt/detail.h"

namespace vp::pt::detail {
namespace {

TEST(ServerTransportOptions, Table) {
  using Want = std::map<std::string, std::map<std::string, std::vector<std::string>>>;
  struct Case {
    std::string in;
    Want want;
    std::string err;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"vesper:iat-mode=1;vesper:cert=a\\;b",
       {{"vesper", {{"iat-mode", {"1"}}, {"cert", {"a;b"}}}}},
       ""},
      {"t:k=1;t:k=2;u:x=a:b=c", {{"t", {{"k", {"1", "2"}}}}, {"u", {{"x", {"a:b=c"}}}}}, ""},
      {"t\\:x:k\\=y=v\\\\", {{"t:x", {{"k=y", {"v\\"}}}}}, ""},
      {"t:k=", {{"t", {{"k", {""}}}}}, ""},
      {"vesper:iat-mode=1;", {}, "no colon in \"\""},
      {"vesper", {}, "no colon in \"vesper\""},
      {"vesper=1", {}, "no colon in \"vesper\""},
      {"a:b=c;d;e:f=g", {}, "no colon in \"d\""},
      {"vesper:iat-mode", {}, "no equals sign in \"vesper:iat-mode\""},
      {"vesper:k;x:y=z", {}, "no equals sign in \"vesper:k\""},
      {":k=v", {}, "empty method name in \":k=v\""},
      {"t:=v;u:k=w", {}, "empty key in \"t:=v\""},
      {"t:k=v\\", {}, "nothing following final escape in \"v\\\\\""},
      {"t\\", {}, "nothing following final escape in \"t\\\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseServerTransportOptions(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    Want got;
    for (const auto& [name, args] : *r) {
      got[name] = {args.Map().begin(), args.Map().end()};
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ServerBindAddress, Table) {
  struct Case {
    std::string in;
    std::string want;  // endpoint text, or the error
    bool ok;
  };
  const Case cases[] = {
      {"0.0.0.0:443", "0.0.0.0:443", true},
      {"127.0.0.1:0", "127.0.0.1:0", true},
      {"[::1]:443", "[::1]:443", true},
      {"::1:443", "[::1]:443", true},
      {"2001:db8::7:9000", "[2001:db8::7]:9000", true},
      {"[::]:65535", "[::]:65535", true},
      {"1.2.3.4:0080", "1.2.3.4:80", true},
      {"somehost:443", "not an IP string: \"somehost\"", false},
      {"localhost:443", "not an IP string: \"localhost\"", false},
      {"fe80::1%lo:443", "not an IP string: \"fe80::1%lo\"", false},
      {"1.2.3.256:1", "not an IP string: \"1.2.3.256\"", false},
      {":443", "address string \":443\" lacks a host part", false},
      {"1.2.3.4:", "address string \"1.2.3.4:\" lacks a port part", false},
      {"1.2.3.4:65536", "parsing \"65536\": value out of range", false},
      {"1.2.3.4:http", "parsing \"http\": invalid syntax", false},
      {"1.2.3.4:-1", "parsing \"-1\": invalid syntax", false},
      {"1.2.3.4", "address 1.2.3.4: missing port in address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ResolveAddr(c.in);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(r ? net::EndpointString(*r) : r.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace vp::pt::detail
