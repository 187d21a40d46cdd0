// TOR_PT_PROXY: the form check made while the environment is read, the
// checks behind PROXY-ERROR, and the address parser they rely on.
#include "pt/proxy_uri.h"

#include <gtest/gtest.h>

#include "pt/detail.h"
#include "support/status.h"

namespace vp::pt {
namespace {

using detail::CheckProxyForm;
using detail::ResolveAddrStr;
using vp::testing::EnvOf;
using vp::testing::StatusCapture;

TEST(ProxyUri, FormCheck) {
  struct Case {
    std::string value, err;  // err empty: accepted
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"socks5://127.0.0.1:1080", ""},
      {"http://u:p@[::1]:3128", ""},
      {"http://proxy.example:3128", ""},  // names are refused later, with a PROXY-ERROR
      {"http://a b:80", "leftover"},
      {"127.0.0.1:1080", "mismatch"},
      {"//127.0.0.1:1080", "missing scheme"},
      {"http:127.0.0.1:1080", "missing authority"},
      {"http:///", "missing authority"},
      {"http://u@", "missing authority"},
      {"http://127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"http://:80", "missing host"},
      {"http://127.0.0.1:", "missing port"},
  };
  for (const auto& c : cases) {
    auto r = CheckProxyForm(c.value);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << c.value << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_EQ(r.error().Message(), c.err) << c.value;
    }
  }
}

TEST(ProxyUri, ProxyErrorMessages) {
  const std::string u256(256, 'u'), p255(255, 'p'), p256(256, 'p');
  struct Case {
    std::string value, err;
  };
  const std::vector<Case> cases = {
      {"http://a b:80", "failed to parse proxy config: leftover"},
      {"//127.0.0.1:1080", "proxy URI is relative, must be absolute"},
      {"http://127.0.0.1:3128/", "proxy URI has a path defined"},
      {"http://127.0.0.1:3128/x", "proxy URI has a path defined"},
      {"http://127.0.0.1:3128?a=1", "proxy URI has a query defined"},
      {"http://127.0.0.1:3128#top", "proxy URI has a fragment defined"},
      {"https://127.0.0.1:3128", "proxy URI has invalid scheme: https"},
      {"socks5h://127.0.0.1:1080", "proxy URI has invalid scheme: socks5h"},
      {"socks4://127.0.0.1:1080", "proxy URI has invalid scheme: socks4"},
      {"socks5://u@127.0.0.1:1080", "proxy URI specified a invalid SOCKS5 password"},
      {"socks5://u:@127.0.0.1:1080", "proxy URI specified a invalid SOCKS5 password"},
      {"socks5://u:" + p256 + "@127.0.0.1:1080", "proxy URI specified a invalid SOCKS5 password"},
      {"socks5://" + u256 + ":p@127.0.0.1:1080", "proxy URI specified a invalid SOCKS5 username"},
      {"socks5://@127.0.0.1:1080", "proxy URI specified a invalid SOCKS5 username"},
      {"socks5://:p@127.0.0.1:1080", "proxy URI specified a invalid SOCKS5 username"},
      {"socks4a://u:p@127.0.0.1:1080", "proxy URI specified SOCKS4a and a password"},
      {"socks4a://u:@127.0.0.1:1080", "proxy URI specified SOCKS4a and a password"},
      {"http://proxy.example:3128",
       "proxy URI has invalid host: not an IP string: \"proxy.example\""},
      {"http://127.0.0.1:99999", "proxy URI has invalid host: not a Port string: \"99999\""},
      {"http://127.0.0.1:",
       "proxy URI has invalid host: address string \"127.0.0.1:\" lacks a "
       "port part"},
      {"http://:3128", "proxy URI has invalid host: address string \":3128\" lacks a host part"},
      {"http://127.0.0.1",
       "proxy URI has invalid host: address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    auto r = ParseProxyUri(c.value);
    ASSERT_FALSE(r.has_value()) << c.value;
    EXPECT_EQ(r.error().Message(), c.err) << c.value;
  }
}

TEST(ProxyUri, Accepted) {
  const std::string u255(255, 'u'), p255(255, 'p');
  struct Case {
    std::string value, scheme, host_port, user, password;
    bool has_user, has_password;
  };
  const std::vector<Case> cases = {
      {"socks5://127.0.0.1:1080", "socks5", "127.0.0.1:1080", "", "", false, false},
      {"SOCKS5://" + u255 + ":" + p255 + "@127.0.0.1:1080", "socks5", "127.0.0.1:1080", u255, p255,
       true, true},
      {"socks4a://u@127.0.0.1:1080", "socks4a", "127.0.0.1:1080", "u", "", true, false},
      {"http://[2001:db8::1]:3128", "http", "[2001:db8::1]:3128", "", "", false, false},
      {"http://a%40b:p%3Aw@192.0.2.1:80", "http", "192.0.2.1:80", "a@b", "p:w", true, true},
      {"http://u:@192.0.2.1:80", "http", "192.0.2.1:80", "u", "", true, true},
      {"http://192.0.2.1:80?", "http", "192.0.2.1:80", "", "", false, false},  // empty query
  };
  for (const auto& c : cases) {
    auto r = ParseProxyUri(c.value);
    ASSERT_TRUE(r.has_value()) << c.value << ": " << r.error().Message();
    EXPECT_EQ(r->scheme, c.scheme);
    EXPECT_EQ(r->host_port, c.host_port);
    EXPECT_EQ(r->has_user, c.has_user);
    EXPECT_EQ(r->username, c.user);
    EXPECT_EQ(r->has_password, c.has_password);
    EXPECT_EQ(r->password, c.password);
  }
}

TEST(ProxyUri, ResolveAddrStr) {
  EXPECT_EQ(ResolveAddrStr("192.0.2.1:443")->port(), 443);
  EXPECT_EQ(ResolveAddrStr("[2001:db8::1]:0")->address().to_string(), "2001:db8::1");
  EXPECT_EQ(ResolveAddrStr("1.2.3.4:65535")->port(), 65535);
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"1.2.3.4", "address 1.2.3.4: missing port in address"},
      {":1", "address string \":1\" lacks a host part"},
      {"1.2.3.4:", "address string \"1.2.3.4:\" lacks a port part"},
      {"localhost:1", "not an IP string: \"localhost\""},
      {"1.2.3:1", "not an IP string: \"1.2.3\""},
      {"[fe80::1%lo]:1", "not an IP string: \"fe80::1%lo\""},
      {"1.2.3.4:65536", "not a Port string: \"65536\""},
      {"1.2.3.4:-1", "not a Port string: \"-1\""},
      {"1.2.3.4:http", "not a Port string: \"http\""},
  };
  for (const auto& [in, msg] : bad) {
    auto r = ResolveAddrStr(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().Message(), msg);
  }
}

TEST(ProxyUri, StatusLines) {
  struct Case {
    const char* value;  // null: unset
    std::string out;    // what PtGetProxy writes
    bool ok, present;
  };
  const std::vector<Case> cases = {
      {nullptr, "", true, false},
      {"", "", true, false},
      {"socks5://127.0.0.1:1080", "", true, true},
      {"https://127.0.0.1:1", "PROXY-ERROR proxy URI has invalid scheme: https\n", false, false},
      {"http://127.0.0.1:1/", "PROXY-ERROR proxy URI has a path defined\n", false, false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["TOR_PT_PROXY"] = c.value;
    StatusCapture cap;
    auto r = PtGetProxy(EnvOf(vars), cap.Writer());
    std::string out = cap.Take();
    EXPECT_EQ(out, c.out) << (c.value ? c.value : "unset");
    ASSERT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(r->has_value(), c.present);
    } else {
      // The error carries the same text as the line.
      EXPECT_EQ("PROXY-ERROR " + r.error().Message() + "\n", c.out);
    }
  }
  StatusCapture cap;
  PtProxyDone(cap.Writer());
  EXPECT_EQ(cap.Take(), "PROXY DONE\n");
}

}  // namespace
}  // namespace vp::pt
