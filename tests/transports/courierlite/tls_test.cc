// courier_lite over TLS, with a real nginx on loopback terminating TLS in
// front of the polling server: certificate checks against a test CA trusted
// through SSL_CERT_FILE, and domain fronting (TLS and its server name to the
// front, the Host header to the real server, nginx routing by it).
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "net/address.h"
#include "net/dialer.h"
#include "support/daemon.h"
#include "support/process.h"
#include "support/pt.h"
#include "support/run.h"
#include "transports/courierlite/client_process.h"
#include "transports/courierlite/courierlite.h"
#include "transports/courierlite/poll_server.h"

namespace vp::transports::courierlite {
namespace {

using namespace std::chrono_literals;
using vp::testing::PollServer;
using vp::testing::RunCo;
using vp::testing::UrlArgs;

// A test CA, certificates signed by it, and an nginx that serves
//   localhost (default server): 404 for everything;
//   real.test: proxied to the polling server, Host passed on.
class CourierTls : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx_ = vp::testing::FindProgram("nginx");
    if (nginx_.empty()) GTEST_SKIP() << "nginx is not installed";
    const std::string& d = dir_.Path();
    ASSERT_TRUE(MakeCa("ca")) << "openssl failed";
    ASSERT_TRUE(MakeCa("otherca"));
    ASSERT_TRUE(MakeLeaf("front", "ca", "DNS:localhost"));
    ASSERT_TRUE(MakeLeaf("real", "ca", "DNS:real.test"));

    std::string why;
    auto argv = [&](uint16_t port) -> std::vector<std::string> {
      const std::string listen = "listen 127.0.0.1:" + std::to_string(port) + " ssl";
      dir_.Write("nginx.conf", "daemon off;\nmaster_process off;\npid " + d +
                                   "/nginx.pid;\nerror_log " + d +
                                   "/error.log;\nevents {}\nhttp {\n"
                                   "  log_format t '$ssl_server_name|$host|$status';\n"
                                   "  access_log " +
                                   d +
                                   "/access.log t;\n"
                                   "  client_body_temp_path " +
                                   d +
                                   "/body;\n"
                                   "  proxy_temp_path " +
                                   d +
                                   "/proxy;\n"
                                   "  server {\n    " +
                                   listen +
                                   " default_server;\n"
                                   "    server_name localhost;\n"
                                   "    ssl_certificate " +
                                   d +
                                   "/front.crt;\n"
                                   "    ssl_certificate_key " +
                                   d +
                                   "/front.key;\n"
                                   "    location / { return 404; }\n  }\n"
                                   "  server {\n    " +
                                   listen +
                                   ";\n"
                                   "    server_name real.test;\n"
                                   "    ssl_certificate " +
                                   d +
                                   "/real.crt;\n"
                                   "    ssl_certificate_key " +
                                   d +
                                   "/real.key;\n"
                                   "    location / {\n"
                                   "      proxy_pass http://" +
                                   srv_.Addr() +
                                   ";\n"
                                   "      proxy_http_version 1.1;\n"
                                   "      proxy_set_header Connection \"\";\n"
                                   "      proxy_set_header Host $http_host;\n"
                                   "      proxy_buffering off;\n    }\n  }\n}\n");
      return {"nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"};
    };
    daemon_ = vp::testing::Daemon::StartOnFreePort(argv, d + "/nginx.out", &why, &port_);
    ASSERT_TRUE(daemon_) << why << "\n"
                         << vp::testing::ReadWholeFile(d + "/error.log").value_or("");
    Trust("ca");
  }

  void TearDown() override {
    daemon_.reset();
    // The environment belongs to the whole process, so the setting would otherwise reach later
    // tests.
    unsetenv("SSL_CERT_FILE");
  }

  void Trust(const std::string& ca) {
    // The last argument overwrites an earlier value, which lets a test switch from one CA to the
    // other.
    setenv("SSL_CERT_FILE", (dir_.Path() + "/" + ca + ".crt").c_str(), 1);
  }

  // The command runs inside the scratch directory, so the openssl calls can use bare file names.
  // Its output is dropped, and a failure shows only as false.
  bool Run(const std::string& cmd) {
    return std::system(("cd " + dir_.Path() + " && " + cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  // Makes a self-signed certificate. The key is left unencrypted so that signing asks for no
  // passphrase, and the CA and keyCertSign extensions mark the certificate as one that may issue
  // others.
  bool MakeCa(const std::string& name) {
    return Run(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
        name + ".key -out " + name + ".crt -days 2 -subj '/CN=" + name +
        "' -addext basicConstraints=critical,CA:TRUE -addext "
        "keyUsage=critical,keyCertSign,cRLSign");
  }
  // Makes a request, then signs it if that worked. The host name comes from the extension file
  // given at signing; the common name is only the file's base name, so the client's name check
  // depends on subjectAltName.
  bool MakeLeaf(const std::string& name, const std::string& ca, const std::string& san) {
    dir_.Write(name + ".ext", "subjectAltName=" + san +
                                  "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    return Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
               name + ".key -out " + name + ".csr -subj '/CN=" + name + "'") &&
           Run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".crt -CAkey " + ca +
               ".key -CAcreateserial -out " + name + ".crt -days 2 -extfile " + name + ".ext");
  }

  // Returns complete lines only: "a\nb" gives just "a", so a line still being written is left out.
  // A missing file gives an empty list.
  std::vector<std::string> AccessLog() {
    std::vector<std::string> lines;
    std::string all = vp::testing::ReadWholeFile(dir_.Path() + "/access.log").value_or("");
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(all.substr(start, nl - start));
    }
    return lines;
  }

  vp::testing::ScratchDir dir_;
  PollServer srv_;
  std::string nginx_;
  uint16_t port_ = 0;
  std::unique_ptr<vp::testing::Daemon> daemon_;
};

// Resolves the test's made-up names to loopback and records what was dialled.
struct NameMap {
  std::shared_ptr<std::vector<std::string>> dialled = std::make_shared<std::vector<std::string>>();
  net::DialFunc Func() const {
    return [dialled = dialled](std::string network, std::string address) {
      dialled->push_back(address);
      auto hp = net::SplitHostPort(address);
      if (hp && hp->first.ends_with(".test")) address = net::JoinHostPort("127.0.0.1", hp->second);
      return net::DialTcp(std::move(network), std::move(address));
    };
  }
};

// Dials, writes `msg` and reads until it comes back or the connection ends.
asio::awaitable<std::string> EchoOnce(Args args, net::DialFunc dial, std::string msg) {
  // Short intervals keep the polling quick, so that an echo that takes several polls costs little
  // time.
  auto factory =
      NewTransport(
          Timing{.init_poll_interval = 20ms, .max_poll_interval = 50ms, .retry_delay = 20ms})
          ->ClientFactory("");
  auto parsed = (*factory)->ParseArgs(args);
  EXPECT_TRUE(parsed.has_value());
  // The address given here comes from a range reserved for documentation. The fronting test checks
  // that only the front is dialled.
  auto c = co_await (*factory)->Dial("tcp", "192.0.2.1:1", std::move(dial), *parsed);
  EXPECT_TRUE(c.has_value());
  // Dial and Write are expected to succeed even when the certificate will be refused; that failure
  // shows up in the Read below as a closed pipe.
  auto w = co_await (*c)->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  EXPECT_TRUE(w.has_value());
  std::string got;
  uint8_t buf[4096];
  // The echo may come back in pieces. When the connection ends first, whatever had arrived is
  // returned, which is an empty string in the refusal cases.
  while (got.size() < msg.size()) {
    auto r = co_await (*c)->Read(buf);
    if (!r) {
      EXPECT_EQ(r.error(), kErrClosedPipe);
      break;
    }
    got.append(reinterpret_cast<const char*>(buf), *r);
  }
  (*c)->Close();
  co_return got;
}

TEST_F(CourierTls, VerifiesTheServerCertificateAndName) {
  const std::string p = std::to_string(port_);
  NameMap names;
  EXPECT_EQ(RunCo(EchoOnce(UrlArgs("https://real.test:" + p + "/"), names.Func(), "over tls")),
            "over tls");
  auto rs = srv_.Records();
  ASSERT_FALSE(rs.empty());
  // The URL has an explicit port, so the Host header carries it too.
  EXPECT_EQ(rs[0].host, "real.test:" + p);
  EXPECT_EQ(names.dialled->front(), "real.test:" + p);

  struct Case {
    std::string url, ca, why;
  };
  // nginx has no server for other.test and answers with the front's certificate, which names only
  // localhost; the same happens for the bare address. In the third case the name matches and only
  // the issuer is wrong.
  const Case refused[] = {
      {"https://other.test:" + p + "/", "ca", "certificate for another name"},
      {"https://127.0.0.1:" + p + "/", "ca", "an address the certificate does not name"},
      {"https://real.test:" + p + "/", "otherca", "issuer not trusted"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    Trust(c.ca);
    // The successful session above has left records, so the check is that their number stays the
    // same: no request may get past the failed handshake.
    const size_t before = srv_.Records().size();
    EXPECT_EQ(RunCo(EchoOnce(UrlArgs(c.url), names.Func(), "never")), "");
    EXPECT_EQ(srv_.Records().size(), before);
  }
}

TEST_F(CourierTls, FrontingThroughNginx) {
  const std::string front = "localhost:" + std::to_string(port_);
  NameMap names;
  // The URL has no port, so the Host header is plain "real.test", while the connection goes to the
  // front's address and port.
  EXPECT_EQ(RunCo(EchoOnce(UrlArgs("https://real.test/poll", front), names.Func(), "fronted")),
            "fronted");
  // Without this check the loop would pass on an empty list.
  ASSERT_FALSE(names.dialled->empty());
  for (const auto& a : *names.dialled) EXPECT_EQ(a, front);
  auto rs = srv_.Records();
  ASSERT_FALSE(rs.empty());
  for (const auto& r : rs) {
    EXPECT_EQ(r.host, "real.test");
    EXPECT_EQ(r.target, "/poll");
  }
  // nginx saw the front's name in TLS and routed by the Host header.
  auto lines = AccessLog();
  ASSERT_FALSE(lines.empty());
  // A 404 in the last field would mean that the default server had answered, that is, that the
  // Host header had not decided the route.
  for (const auto& l : lines) EXPECT_EQ(l, "localhost|real.test|200");
}

// The same through the built program, as Tor would use it: the arguments in
// the SOCKS5 username, the test CA trusted through the program's environment.
TEST_F(CourierTls, FrontedSessionThroughTheProgram) {
  vp::testing::CourierClient cli({{"SSL_CERT_FILE", dir_.Path() + "/ca.crt"}});
  ASSERT_TRUE(cli.Ok()) << cli.Proc().Describe();
  const std::string front = "localhost:" + std::to_string(port_);
  vp::testing::SocksStream s(cli.SocksAddr(), "url=https://real.test/poll;front=" + front);
  ASSERT_EQ(s.Error(), "") << cli.Proc().Describe();
  ASSERT_TRUE(s.WriteAll("through nginx"));
  // "through nginx" is 13 bytes long.
  EXPECT_EQ(s.ReadN(13), "through nginx");
  s.Close();
  auto rs = srv_.Records();
  ASSERT_FALSE(rs.empty());
  for (const auto& r : rs) EXPECT_EQ(r.host, "real.test");
  auto lines = AccessLog();
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_EQ(l, "localhost|real.test|200");
  EXPECT_EQ(cli.Stop(), 0) << cli.Proc().Describe();
}

}  // namespace
}  // namespace vp::transports::courierlite
