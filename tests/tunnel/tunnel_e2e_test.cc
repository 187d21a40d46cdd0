// vesper-tunnel run as an operator runs it: a server process in front of a
// real TCP service and a client process in front of the test, on loopback,
// each started and stopped here by its pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "common/drbg/drbg.h"
#include "proxy/harness.h"
#include "support/bytes.h"
#include "support/daemon.h"
#include "support/pt.h"
#include "support/tunnel.h"
#include "support/vesper_identity.h"
#include "transports/vesper/factories.h"

namespace vp::tunnel {
namespace {

using namespace vp::testing;
using Clock = std::chrono::steady_clock;

// Builds the host:port text that the flags, the config files and Sock::Connect all take, so one
// string can be handed to a process and then dialled by the test.
std::string Loopback(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

Finished RunTunnel(const std::vector<std::string>& args) {
  SpawnOptions o;
  o.path = VESPER_TUNNEL_BIN;
  o.args = args;
  return RunToEnd(o);
}

// Answers one GET with a fixed body, as a web server would.
class HttpService final : public Service {
 public:
  // Start() comes after `body_` is initialised because Serve reads it. Stop() is called in this
  // class's own destructor for the matching reason: by the time the base destructor runs, `body_`
  // and this Serve override no longer exist.
  explicit HttpService(std::vector<uint8_t> body) : body_(std::move(body)) { Start(); }
  ~HttpService() override { Stop(); }

 protected:
  void Serve(Sock& s) override {
    std::string request;
    uint8_t buf[1024];
    // The request may arrive in pieces, so reading goes on until the blank line that ends the
    // head. The size test comes before a read of up to 1024 bytes, so `request` can reach 65535 +
    // 1024 = 66559 bytes at most.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      ssize_t n = s.RecvSome(buf, 5s);
      // Here a -2, on which the other receive loops try again, also gives up: a peer that stays
      // silent for 5 s gets no reply.
      if (n <= 0) return;
      request.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    // rfind with position 0 can match only at the start, which makes it a prefix test. It accepts
    // HTTP/1.0 and HTTP/1.1 but no path other than "/".
    if (request.rfind("GET / HTTP/1.", 0) != 0) return;
    s.Send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n");
    s.Send(body_);
  }

 private:
  std::vector<uint8_t> body_;
};

// A reply's head and as much of its body as Content-Length says, bounded
// in time.
std::string ReadHttpReply(Sock& s, std::chrono::seconds limit = 20s) {
  // Returns whatever has arrived when the reply is complete, the peer closes or the limit passes,
  // so the caller must check that the text holds a full head and body.
  std::string out;
  uint8_t buf[65536];
  auto end = Clock::now() + limit;
  auto complete = [&] {
    // Content-Length counts only if it stands before the blank line, so the same words inside a
    // body are ignored. For "HTTP/1.0 200 OK", "Content-Length: 5" and the body "hello", `length`
    // is 17, `head` is 34 and the whole is 43 bytes: 43 - 34 - 4 = 5, which is complete. A reply
    // without the header never counts as complete and ends by close or by the limit.
    const size_t head = out.find("\r\n\r\n");
    const size_t length = out.find("Content-Length: ");
    if (head == std::string::npos || length == std::string::npos || length > head) return false;
    // 16 is the length of "Content-Length: ". stoul stops at the carriage return after the digits,
    // and the digits are all there because the blank line has already been found.
    return out.size() - head - 4 >= std::stoul(out.substr(length + 16));
  };
  // The limit is tested between receives that each wait up to a second, so the call can overrun it
  // by about that much.
  while (Clock::now() < end && !complete()) {
    ssize_t n = s.RecvSome(buf, 1000ms);
    // -2 means that no data came within the wait; the connection is still open, so the loop goes
    // round to test the limit again. 0 and other negative values end it.
    if (n == -2) continue;
    if (n <= 0) break;
    out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

// A server in front of `target` and a client that reaches it.
struct TunnelPair {
  // Members are destroyed in reverse order of declaration, so the client process object goes
  // before the server's.
  std::unique_ptr<Process> server, client;
  std::string client_args;  // what the server printed for clients
  std::string entry;        // the client's listening address
  std::string server_addr;
};

TunnelPair StartPair(const ScratchDir& dir, const std::string& transport, const std::string& target,
                     const std::string& state_name = "state") {
  TunnelPair t;
  t.server = StartTunnel({"server", "--transport", transport, "--listen", "127.0.0.1:0",
                          "--forward", target, "--state", dir.Join(state_name)});
  const std::string server_addr = t.server_addr = ListenAddr(*t.server);
  if (transport == "vesper") {
    t.server->WaitForStdout("\n", 5s);
    t.client_args = t.server->Stdout();
    if (!t.client_args.empty()) t.client_args.pop_back();
  }
  std::vector<std::string> client = {"client",      "--transport", transport,  "--listen",
                                     "127.0.0.1:0", "--connect",   server_addr};
  if (!t.client_args.empty()) {
    client.push_back("--args");
    client.push_back(t.client_args);
  }
  t.client = StartTunnel(client);
  t.entry = ListenAddr(*t.client);
  return t;
}

// A brume server in front of `target` and a client that is a SOCKS5 proxy
// (--socks): each request's target names the server.
std::pair<std::unique_ptr<Process>, std::unique_ptr<Process>> StartSocksPair(
    const std::string& target) {
  auto server = StartTunnel(
      {"server", "--transport", "brume", "--listen", "127.0.0.1:0", "--forward", target});
  auto client =
      StartTunnel({"client", "--transport", "brume", "--listen", "127.0.0.1:0", "--socks"});
  return {std::move(server), std::move(client)};
}

class ServerTransports : public ::testing::TestWithParam<std::string> {
 protected:
  // GoogleTest builds a new fixture object for each test instance, so each transport gets its own
  // directory and no vesper identity carries over.
  ScratchDir dir_;
};

// The parameter itself becomes the test's suffix, as in
// Tunnel/ServerTransports.HttpDownloadAndInteractiveEcho/vesper. GoogleTest allows only letters,
// digits and underscores there, so a transport name with a hyphen would need mapping first.
INSTANTIATE_TEST_SUITE_P(Tunnel, ServerTransports, ::testing::Values("vesper", "brume", "nimbus"),
                         [](const auto& info) { return info.param; });

// A download of a megabyte from a web server behind the tunnel arrives
// whole, and an interactive exchange (one message, its echo, the next) works
// on connections side by side.
TEST_P(ServerTransports, HttpDownloadAndInteractiveEcho) {
  const auto body = SeededBytes(1 << 20, 7);
  HttpService web(body);
  EchoService echo;
  auto http = StartPair(dir_, GetParam(), web.Addr(), "http_state");
  auto chat = StartPair(dir_, GetParam(), echo.Addr(), "echo_state");
  ASSERT_TRUE(http.client->Running() && http.server->Running())
      << http.server->Describe() << http.client->Describe();
  ASSERT_TRUE(chat.client->Running() && chat.server->Running())
      << chat.server->Describe() << chat.client->Describe();
  if (GetParam() == "vesper") {
    EXPECT_EQ(http.client_args.rfind("cert=", 0), 0u);
  }

  Sock get = Sock::Connect(http.entry);
  ASSERT_TRUE(get.Send("GET / HTTP/1.0\r\nHost: example\r\n\r\n"));
  std::string reply = ReadHttpReply(get);
  const size_t head_end = reply.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << reply.substr(0, 200);
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  EXPECT_TRUE(
      reply.compare(head_end + 4, std::string::npos, std::string(body.begin(), body.end())) == 0)
      << "body of " << reply.size() - head_end - 4 << " bytes differs";

  std::vector<Sock> sessions;
  for (int i = 0; i < 3; ++i) sessions.push_back(Sock::Connect(chat.entry));
  for (int round = 0; round < 5; ++round) {
    for (size_t i = 0; i < sessions.size(); ++i) {
      const std::string line = "line " + std::to_string(round) + " of " + std::to_string(i) + "\n";
      ASSERT_TRUE(sessions[i].Send(line));
      auto got = sessions[i].Recv(line.size());
      ASSERT_TRUE(got) << chat.server->Describe() << chat.client->Describe();
      EXPECT_EQ(std::string(got->begin(), got->end()), line);
    }
  }
}

// The identity is created once, printed once, and kept: a restarted server
// prints nothing, --print-args shows the same arguments, and a client still
// holding the old ones gets through.
TEST(VesperTunnel, IdentityKeptAcrossRestarts) {
  ScratchDir dir;
  EchoService echo;
  auto first = StartPair(dir, "vesper", echo.Addr());
  ASSERT_FALSE(first.client_args.empty()) << first.server->Describe();
  const std::string state = dir.Join("state");
  EXPECT_TRUE(ReadWholeFile(state + "/vesper_state.json"));

  const std::vector<std::string> server_argv = {"server",    "--transport", "vesper",
                                                "--listen",  "127.0.0.1:0", "--forward",
                                                echo.Addr(), "--state",     state};
  first.server->Signal(SIGTERM);
  ASSERT_EQ(first.server->Wait(5s), 0) << first.server->Describe();
  auto again = StartTunnel(server_argv);
  ASSERT_TRUE(again->Running()) << again->Describe();
  const std::string server_addr = ListenAddr(*again);
  EXPECT_EQ(again->Stdout(), "");
  auto printed = server_argv;
  printed.push_back("--print-args");
  Finished p = RunTunnel(printed);
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, first.client_args + "\n");

  auto client = StartTunnel({"client", "--transport", "vesper", "--listen", "127.0.0.1:0",
                             "--connect", server_addr, "--args", first.client_args});
  const std::string entry = ListenAddr(*client);
  Sock s = Sock::Connect(entry);
  ASSERT_TRUE(s.Send("still me"));
  auto got = s.Recv(8);
  ASSERT_TRUE(got) << again->Describe() << client->Describe();
  EXPECT_EQ(std::string(got->begin(), got->end()), "still me");
}

// --prefix on the server is printed with the client's arguments; a client
// given it with --prefix gets through, and --prefix means nothing to the
// other transports.
TEST(VesperTunnel, PrefixOnBothSides) {
  ScratchDir dir;
  EchoService echo;
  const std::vector<std::string> server_argv = {
      "server",    "--transport", "vesper",          "--listen", "127.0.0.1:0", "--forward",
      echo.Addr(), "--state",     dir.Join("state"), "--prefix", "474554202f20"};
  // The server makes the identity; --print-args reads it.
  auto server = StartTunnel(server_argv);
  ASSERT_TRUE(server->Running()) << server->Describe();
  auto printed = server_argv;
  printed.push_back("--print-args");
  Finished p = RunTunnel(printed);
  ASSERT_EQ(p.status, 0) << p.err;
  ASSERT_NE(p.out.find(";prefix=474554202f20\n"), std::string::npos) << p.out;
  const std::string without_prefix = p.out.substr(0, p.out.find(";prefix="));
  const std::string server_addr = ListenAddr(*server);
  auto client =
      StartTunnel({"client", "--transport", "vesper", "--listen", "127.0.0.1:0", "--connect",
                   server_addr, "--args", without_prefix, "--prefix", "474554202f20"});
  const std::string entry = ListenAddr(*client);
  Sock s = Sock::Connect(entry);
  ASSERT_TRUE(s.Send("prefixed"));
  auto got = s.Recv(8);
  ASSERT_TRUE(got) << server->Describe() << client->Describe();
  EXPECT_EQ(std::string(got->begin(), got->end()), "prefixed");

  Finished brume = RunTunnel({"server", "--transport", "brume", "--listen", "127.0.0.1:0",
                              "--forward", echo.Addr(), "--prefix", "4745"});
  EXPECT_EQ(brume.status, 2);
  EXPECT_NE(brume.err.find("--prefix is for vesper only"), std::string::npos) << brume.err;
}

// A prober's random bytes get no byte back, and the connection is closed
// only at the bridge's fixed time, not at once.
TEST(VesperTunnel, ProbeGetsSilenceAndDelayedClose) {
  ScratchDir dir;
  EchoService echo;
  const std::string options = OptionsWithoutCloseDelay();
  ASSERT_FALSE(options.empty());
  auto server =
      StartTunnel({"server", "--transport", "vesper", "--listen", "127.0.0.1:0", "--forward",
                   echo.Addr(), "--state", dir.Join("state"), "--args", options});
  const std::string addr = ListenAddr(*server);
  ASSERT_TRUE(server->Running()) << server->Describe();
  Sock probe = Sock::Connect(addr);
  ASSERT_TRUE(probe.Send(SeededBytes(3000, 9)));
  const auto t0 = Clock::now();
  size_t received = 0;
  uint8_t buf[4096];
  while (Clock::now() - t0 < 60s) {
    ssize_t n = probe.RecvSome(buf, 1000ms);
    if (n == -2) continue;
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  const auto held = Clock::now() - t0;
  EXPECT_EQ(received, 0u);
  EXPECT_GE(held, 29500ms);
  EXPECT_LE(held, 36000ms);
  EXPECT_EQ(echo.Connections(), 0);
}

// With --socks the client is a SOCKS5 proxy: each request's target is the
// server to reach, and --connect is not needed.
TEST(VesperTunnel, SocksTargetChoosesTheServer) {
  ScratchDir dir;
  EchoService echo;
  auto [server, client] = StartSocksPair(echo.Addr());
  const std::string server_addr = ListenAddr(*server);
  const std::string socks = ListenAddr(*client);
  auto c = Socks5Connect(socks, server_addr);
  ASSERT_EQ(c.reply, 0) << client->Describe();
  ASSERT_TRUE(c.sock.Send("via socks"));
  auto got = c.sock.Recv(9);
  ASSERT_TRUE(got) << server->Describe() << client->Describe();
  EXPECT_EQ(std::string(got->begin(), got->end()), "via socks");
  ClosedPort closed;
  auto refused = Socks5Connect(socks, closed.Addr());
  EXPECT_EQ(refused.reply, 5) << client->Describe();  // connection refused
}

// An application may send the greeting, the request and its first data in
// one write without waiting for the answers; all of it arrives.
TEST(VesperTunnel, SocksAcceptsPipelinedGreetingRequestAndData) {
  EchoService echo;
  auto [server, client] = StartSocksPair(echo.Addr());
  const std::string server_addr = ListenAddr(*server);
  const std::string socks = ListenAddr(*client);
  const uint16_t port = uint16_t(std::stoi(server_addr.substr(server_addr.rfind(':') + 1)));
  struct Case {
    std::string name;
    std::string greeting_and_auth;
    std::string auth_answer;
  };
  const Case cases[] = {
      {"no authentication", std::string("\x05\x01\x00", 3), ""},
      {"username and password",
       std::string("\x05\x01\x02", 3) + std::string("\x01\x03x=y\x01\x00", 7),
       std::string("\x01\x00", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sock s = Sock::Connect(socks);
    ASSERT_TRUE(s.Ok());
    std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    request.push_back(char(port >> 8));
    request.push_back(char(port & 0xff));
    ASSERT_TRUE(s.Send(c.greeting_and_auth + request + "early data"));
    const std::string method =
        c.auth_answer.empty() ? std::string("\x05\x00", 2) : std::string("\x05\x02", 2);
    const size_t answers = 2 + c.auth_answer.size() + 10;
    auto got = s.Recv(answers);
    ASSERT_TRUE(got) << client->Describe();
    const std::string text(got->begin(), got->end());
    EXPECT_EQ(text.substr(0, 2 + c.auth_answer.size()), method + c.auth_answer);
    EXPECT_EQ(text.substr(2 + c.auth_answer.size(), 2), std::string("\x05\x00", 2));
    auto echoed = s.Recv(10);
    ASSERT_TRUE(echoed) << client->Describe();
    EXPECT_EQ(std::string(echoed->begin(), echoed->end()), "early data");
    ASSERT_TRUE(s.Send("later"));
    auto later = s.Recv(5);
    ASSERT_TRUE(later);
    EXPECT_EQ(std::string(later->begin(), later->end()), "later");
  }
}

// The client reaches its server through an upstream proxy of each kind the
// bridge's client supports, each a real daemon on loopback.
TEST(VesperTunnel, UpstreamProxies) {
  ScratchDir dir;
  EchoService echo;
  auto server = StartTunnel(
      {"server", "--transport", "nimbus", "--listen", "127.0.0.1:0", "--forward", echo.Addr()});
  const std::string server_addr = ListenAddr(*server);
  ASSERT_FALSE(server_addr.empty()) << server->Describe();
  const uint16_t server_port = uint16_t(std::stoi(server_addr.substr(server_addr.rfind(':') + 1)));
  auto microsocks = StartMicrosocks(dir, "microsocks");
  auto tinyproxy = StartTinyproxy(dir, "tinyproxy", {server_port});
  auto danted = StartDanted(dir);
  struct Case {
    const RunningProxy& proxy;
    std::string scheme;
  };
  for (const Case& c :
       {Case{microsocks, "socks5"}, Case{tinyproxy, "http"}, Case{danted, "socks4a"}}) {
    SCOPED_TRACE(c.scheme);
    if (!c.proxy.daemon) {
      EXPECT_NE(c.proxy.why.find("not installed"), std::string::npos) << c.proxy.why;
      continue;
    }
    const int before = echo.Connections();
    auto client =
        StartTunnel({"client", "--transport", "nimbus", "--listen", "127.0.0.1:0", "--connect",
                     server_addr, "--proxy", c.scheme + "://" + c.proxy.Addr()});
    const std::string entry = ListenAddr(*client);
    Sock s = Sock::Connect(entry);
    ASSERT_TRUE(s.Send("proxied"));
    auto got = s.Recv(7);
    ASSERT_TRUE(got) << server->Describe() << client->Describe();
    EXPECT_EQ(std::string(got->begin(), got->end()), "proxied");
    EXPECT_EQ(echo.Connections(), before + 1);
  }
}

// The log file follows --log-level, and addresses in it are scrubbed unless
// --unsafe-logging says otherwise.
TEST(VesperTunnel, LogFileScrubsAddresses) {
  ScratchDir dir;
  EchoService echo;
  for (bool unsafe : {false, true}) {
    SCOPED_TRACE(unsafe);
    const std::string log = dir.Join(unsafe ? "unsafe.log" : "safe.log");
    std::vector<std::string> argv = {"server",      "--transport", "brume",     "--listen",
                                     "127.0.0.1:0", "--forward",   echo.Addr(), "--log",
                                     log,           "--log-level", "INFO"};
    if (unsafe) argv.push_back("--unsafe-logging");
    auto server = StartTunnel(argv);
    const std::string addr = ListenAddr(*server);
    Sock probe = Sock::Connect(addr);
    ASSERT_TRUE(probe.Ok());
    ASSERT_TRUE(PollUntil(
        [&] { return ReadWholeFile(log).value_or("").find("new connection") != std::string::npos; },
        5s))
        << server->Describe();
    const std::string text = *ReadWholeFile(log);
    EXPECT_EQ(text.find("127.0.0.1") != std::string::npos, unsafe) << text;
    EXPECT_EQ(text.find("[scrubbed]") != std::string::npos, !unsafe) << text;
  }
}

// Records the first request line and headers each connection sends.
class RecordingService final : public Service {
 public:
  RecordingService() { Start(); }
  ~RecordingService() override { Stop(); }
  std::string First() {
    // Returns a copy made under the lock, because Serve may be appending while a test polls.
    std::lock_guard lock(mu_);
    return first_;
  }

 protected:
  // What the first connection sends in its first few seconds (a request may
  // come in several writes), kept as it arrives.
  void Serve(Sock& s) override {
    {
      // The lock covers just the claim on the recording. Held through the receives below, it would
      // block First() during each wait. Later connections find `taken_` set and return at once, so
      // their bytes never mix with the first one's.
      std::lock_guard lock(mu_);
      if (taken_) return;
      taken_ = true;
    }
    uint8_t buf[4096];
    // Twenty rounds of 250 ms bound a silent peer to about 5 s. Rounds that bring data count too,
    // so at most 20 * 4096 = 81920 bytes are kept.
    for (int i = 0; i < 20; ++i) {
      ssize_t n = s.RecvSome(buf, 250ms);
      if (n == -2) continue;
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      first_.append(reinterpret_cast<char*>(buf), size_t(n));
    }
  }

 private:
  std::mutex mu_;
  bool taken_ = false;
  std::string first_;
};

// The client-only transports: courier_lite's --connect is the URL its
// requests go to, and motley dials --connect with its password, keeping its
// tickets in --state.
TEST(VesperTunnel, ClientOnlyTransportsReachTheirServer) {
  ScratchDir dir;
  RecordingService web;
  auto courier = StartTunnel({"client", "--transport", "courier_lite", "--listen", "127.0.0.1:0",
                              "--connect", "http://" + web.Addr() + "/tunnel"});
  const std::string entry = ListenAddr(*courier);
  Sock c = Sock::Connect(entry);
  ASSERT_TRUE(c.Send("payload"));
  ASSERT_TRUE(PollUntil([&] { return web.First().find("\r\n\r\n") != std::string::npos; }, 5s))
      << courier->Describe() << web.First();
  EXPECT_EQ(web.First().rfind("POST /tunnel HTTP/1.1\r\n", 0), 0u) << web.First();
  EXPECT_NE(web.First().find("X-Session-Id: "), std::string::npos) << web.First();

  RecordingService bridge;
  auto motley = StartTunnel({"client", "--transport", "motley", "--listen", "127.0.0.1:0",
                             "--connect", bridge.Addr(), "--state", dir.Join("motley"), "--args",
                             "password=" + std::string(32, 'A')});
  const std::string motley_entry = ListenAddr(*motley);
  ASSERT_TRUE(motley->Running()) << motley->Describe();
  Sock m = Sock::Connect(motley_entry);
  ASSERT_TRUE(m.Ok());
  // The UniformDH handshake: at least a 192-byte public key reaches the bridge.
  ASSERT_TRUE(PollUntil([&] { return bridge.First().size() >= 192; }, 5s)) << motley->Describe();
}

// The keys of a JSON file stand for the flags; a flag on the command line
// wins over the file.
TEST(VesperTunnel, ConfigFileMirrorsFlags) {
  ScratchDir dir;
  EchoService echo;
  const std::string server_cfg =
      dir.Write("server.json",
                "{\"transport\": \"vesper\", \"listen\": \"127.0.0.1:0\", "
                "\"forward\": \"" +
                    echo.Addr() + "\", \"state\": \"" + dir.Join("state") +
                    "\", \"log-level\": \"INFO\", \"log\": \"" + dir.Join("server.log") + "\"}");
  auto server = StartTunnel({"server", "--config", server_cfg});
  const std::string server_addr = ListenAddr(*server);
  ASSERT_TRUE(server->WaitForStdout("\n", 5s)) << server->Describe();
  std::string args = server->Stdout();
  args.pop_back();
  const std::string client_cfg = dir.Write(
      "client.json", "{\"transport\": \"vesper\", \"listen\": \"127.0.0.1:1\", \"connect\": \"" +
                         server_addr + "\", \"args\": \"" + args + "\", \"socks\": false}");
  auto client = StartTunnel({"client", "--config", client_cfg, "--listen", "127.0.0.1:0"});
  const std::string entry = ListenAddr(*client);
  Sock s = Sock::Connect(entry);
  ASSERT_TRUE(s.Send("configured"));
  auto got = s.Recv(10);
  ASSERT_TRUE(got) << server->Describe() << client->Describe();
  EXPECT_TRUE(PollUntil(
      [&] {
        return ReadWholeFile(dir.Join("server.log")).value_or("").find("new connection") !=
               std::string::npos;
      },
      5s));
}

// The installed example files, comments and all, are accepted as they are
// (the client's needs a real certificate pasted in, and says so by refusing
// the placeholder).
// --print-args reads an identity the server made and makes none itself.
TEST(VesperTunnel, ExampleConfigFilesParse) {
  ScratchDir dir;
  const std::string examples = std::string(VP_SOURCE_DIR) + "/packaging/etc/vesper-tunnel/";
  const std::string config = examples + "server.json.example";
  const std::string state = dir.Join("state");
  Finished none = RunTunnel({"server", "--config", config, "--state", state, "--print-args"});
  EXPECT_EQ(none.status, 1) << none.err;
  EXPECT_FALSE(ReadWholeFile(state + "/vesper_state.json"));
  auto server =
      StartTunnel({"server", "--config", config, "--state", state, "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(server->WaitForStdout("\n", 5s)) << server->Describe();
  Finished printed = RunTunnel({"server", "--config", config, "--state", state, "--print-args"});
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.out, server->Stdout());
  EXPECT_EQ(printed.out.rfind("cert=", 0), 0u) << printed.out;
  Finished client = RunTunnel({"client", "--config", examples + "client.json.example"});
  EXPECT_EQ(client.status, 2) << client.err;
  EXPECT_NE(client.err.find("invalid --args for vesper: failed to decode cert"), std::string::npos)
      << client.err;
}

// The program's own messages that say what to do, each compared whole: the
// lines before the usage (status 2) or all of standard error (status 1).
TEST(VesperTunnel, MessagesSayWhatToDo) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir(dir.Join("corrupt").c_str(), 0700), 0);
  dir.Write("corrupt/vesper_state.json", "{\"node-id\": 5");
  const std::string corrupt = dir.Join("corrupt/vesper_state.json");
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"server", "--transport", "brume", "--listen", "localhost:29500", "--forward",
        "127.0.0.1:1"},
       2,
       "invalid --listen 'localhost:29500': address localhost: invalid IP address (want a "
       "numeric IP:port, such as 0.0.0.0:8443; host names are not looked up)\n"},
      {{"server", "--transport", "brume", "--listen", "127.0.0.1:0", "--forward", "db:5432"},
       2,
       "invalid --forward 'db:5432': address db: invalid IP address (want a numeric IP:port, such "
       "as 127.0.0.1:22; host names are not looked up)\n"},
      {{"client", "--transport", "brume", "--listen", "127.0.0.1:0", "--connect",
        "example.com:443"},
       2,
       "invalid --connect 'example.com:443': address example.com: invalid IP address (want a "
       "numeric IP:port, such as 203.0.113.5:8443; host names are not looked up)\n"},
      {{"server", "--transport", "brume", "--listen", "127.0.0.1:0", "--forward", "127.0.0.1:1",
        "--log-level", "verbose"},
       2,
       "invalid --log-level: invalid log level 'verbose' (use ERROR, WARN, INFO or DEBUG)\n"},
      {{"server", "--transport", "brume", "--listen", "127.0.0.1:0", "--forward", "127.0.0.1:1",
        "--log", dir.Join("no/such/x.log")},
       1,
       "cannot open log file " + dir.Join("no/such/x.log") + ": no such file or directory\n"},
      {{"client", "--transport", "vesper", "--listen", "127.0.0.1:0", "--connect", "127.0.0.1:1",
        "--args", "cert=AA;iat-mode=0"},
       2,
       "invalid --args for vesper: cert length 1 is invalid\nvesper-tunnel: cert= is 2 "
       "characters long here and must be 70: copy the bridge line again, whole\n"},
      {{"client", "--transport", "vesper", "--listen", "127.0.0.1:0", "--connect", "127.0.0.1:1",
        "--args", "cert=" + std::string(70, 'A') + ";iatmode=0"},
       2,
       "invalid --args for vesper: missing argument 'iat-mode'\nvesper-tunnel: the bridge line "
       "needs iat-mode=0, 1 or 2 (vesper does not know 'iatmode')\n"},
      {{"client", "--transport", "vesper", "--listen", "127.0.0.1:0", "--connect", "127.0.0.1:1",
        "--print-args"},
       2,
       "--print-args is for the server: run it where vesper-tunnel server runs, with the server's "
       "--config or its --transport and --state\n"},
      {{"server", "--transport", "vesper", "--print-args"},
       2,
       "missing --state (vesper keeps its identity there; for the unit vesper-tunnel-server@NAME "
       "it is /var/lib/vesper-tunnel/NAME)\n"},
      {{"server", "--transport", "vesper", "--print-args", "--state", dir.Join("empty")},
       1,
       "no identity in " + dir.Join("empty") +
           "\nvesper-tunnel: start the server once with this --state (it creates the identity "
           "and prints the client's arguments), or give the --state the server uses\n"},
      {{"server", "--transport", "vesper", "--listen", "127.0.0.1:0", "--forward", "127.0.0.1:1",
        "--state", dir.Join("corrupt")},
       1,
       "vesper server: failed to load statefile '" + corrupt +
           "': incomplete JSON\nvesper-tunnel: " + corrupt +
           " is damaged: restore it from your backup; deleting it creates a new identity and every "
           "published bridge line stops working\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.argv) joined += a + " ";
    SCOPED_TRACE(joined);
    Finished r = RunTunnel(c.argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string want = "vesper-tunnel: " + c.text;
    EXPECT_EQ(c.status == 2 ? r.err.substr(0, r.err.find("usage: ")) : r.err, want);
  }
  EXPECT_FALSE(ReadWholeFile(dir.Join("empty/vesper_state.json")));
}

// --print-args run by root on a service's state directory (the unit's
// dynamic user owns it) leaves every file to that owner, even where the
// directory's parent is closed to the owner (/var/lib/private).
TEST(VesperTunnel, PrintArgsAsRootKeepsTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ScratchDir dir;
  EchoService echo;
  ASSERT_EQ(::mkdir(dir.Join("private").c_str(), 0700), 0);
  const std::string state = dir.Join("private/state");
  auto server = StartTunnel({"server", "--transport", "vesper", "--listen", "127.0.0.1:0",
                             "--forward", echo.Addr(), "--state", state});
  ASSERT_TRUE(server->WaitForStdout("\n", 5s)) << server->Describe();
  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(5s), 0);
  constexpr uid_t owner = 64287;
  for (const std::string& p :
       {state, state + "/vesper_state.json", state + "/vesper_bridgeline.txt"}) {
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0) << p;
  }
  // The service's log is left alone too.
  Finished printed = RunTunnel({"server", "--transport", "vesper", "--state", state, "--print-args",
                                "--log", dir.Join("service.log")});
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.out, server->Stdout());
  EXPECT_FALSE(ReadWholeFile(dir.Join("service.log")));
  for (const std::string& p :
       {state, state + "/vesper_state.json", state + "/vesper_bridgeline.txt"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, owner) << p;
  }
}

// A handshake the server never answers: the client's log says why, on the
// line after the failure, as the bridge client tells Tor.
TEST(VesperTunnel, ClientLogExplainsAFailedHandshake) {
  ScratchDir dir;
  Closer server;
  const std::string log = dir.Join("client.log");
  auto client = StartTunnel({"client", "--transport", "vesper", "--listen", "127.0.0.1:0",
                             "--connect", server.Addr(), "--args",
                             "cert=" + std::string(70, 'A') + ";iat-mode=0", "--log", log});
  const std::string entry = ListenAddr(*client);
  Sock s = Sock::Connect(entry);
  ASSERT_TRUE(s.Ok()) << client->Describe();
  const std::string prefix = "[ERROR]: vesper([scrubbed]:" + std::to_string(server.Port()) + ") - ";
  const std::string hint =
      "the bridge closed the connection without answering the handshake: wrong cert, wrong "
      "address or not a vesper bridge";
  ASSERT_TRUE(PollUntil(
      [&] { return ReadWholeFile(log).value_or("").find(prefix + hint) != std::string::npos; }, 5s))
      << ReadWholeFile(log).value_or("");
  auto lines = SplitLines(*ReadWholeFile(log));
  ASSERT_GE(lines.size(), 2u);
  const std::string& failed = lines[lines.size() - 2];
  EXPECT_NE(failed.find(prefix + "outgoing connection failed: "), std::string::npos) << failed;
  EXPECT_EQ(lines.back().substr(20), prefix + hint);
}

// The directories it creates for its state are 0700, parents included: the
// server's private key is kept there.
TEST(VesperTunnel, StateDirectoryIsPrivate) {
  ScratchDir dir;
  EchoService echo;
  const std::string state = dir.Join("lib/tunnel");
  auto server = StartTunnel({"server", "--transport", "vesper", "--listen", "127.0.0.1:0",
                             "--forward", echo.Addr(), "--state", state});
  ASSERT_TRUE(server->WaitForStdout("\n", 5s)) << server->Describe();
  for (const std::string& d : {dir.Join("lib"), state}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
}

// Log rotation: the file is renamed away, SIGHUP opens a new one by the same
// name, and the server serves on throughout.
TEST(VesperTunnel, HangupReopensTheLog) {
  ScratchDir dir;
  EchoService echo;
  const std::string log = dir.Join("tunnel.log");
  auto server = StartTunnel({"server", "--transport", "brume", "--listen", "127.0.0.1:0",
                             "--forward", echo.Addr(), "--log", log, "--log-level", "INFO"});
  const std::string addr = ListenAddr(*server);
  auto has = [](const std::string& path, std::string_view needle) {
    return ReadWholeFile(path).value_or("").find(needle) != std::string::npos;
  };
  Sock first = Sock::Connect(addr);
  ASSERT_TRUE(first.Ok());
  ASSERT_TRUE(PollUntil([&] { return has(log, "new connection"); }, 5s)) << server->Describe();
  ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);

  server->Signal(SIGHUP);
  ASSERT_TRUE(PollUntil([&] { return ReadWholeFile(log).has_value(); }, 5s)) << server->Describe();
  EXPECT_TRUE(server->Running()) << server->Describe();
  auto client =
      StartTunnel({"client", "--transport", "brume", "--listen", "127.0.0.1:0", "--connect", addr});
  const std::string entry = ListenAddr(*client);
  Sock s = Sock::Connect(entry);
  ASSERT_TRUE(s.Send("after rotation"));
  auto got = s.Recv(14);
  ASSERT_TRUE(got) << server->Describe() << client->Describe();
  EXPECT_EQ(std::string(got->begin(), got->end()), "after rotation");
  EXPECT_TRUE(PollUntil([&] { return has(log, "new connection"); }, 5s)) << *ReadWholeFile(log);
  EXPECT_FALSE(has(log + ".1", "terminated"));
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Every bad flag or file is a one-line message and the usage, status 2;
// a failure while starting is a message, status 1. Nothing crashes.
TEST(VesperTunnel, BadCommandLinesAndFiles) {
  ScratchDir dir;
  const std::string bad_json = dir.Write("bad.json", "{\"transport\": ");
  const std::string unknown_key = dir.Write("unknown.json", "{\"forwrad\": \"127.0.0.1:1\"}");
  const std::string wrong_type = dir.Write("type.json", "{\"listen\": 8443}");
  const std::string not_object = dir.Write("list.json", "[1, 2]");
  const std::string duplicate = dir.Write(
      "dup.json", "{\"listen\": \"127.0.0.1:0\", \"args\": \"\", \"listen\": \"127.0.0.1:1\"}");
  const std::string huge =
      dir.Write("huge.json", "{\"args\": \"" + std::string(1 << 20, 'a') + "\"}");
  const std::string fifo = dir.Join("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> server = {"server",      "--transport", "brume",      "--listen",
                                           "127.0.0.1:0", "--forward",   "127.0.0.1:1"};
  auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "missing subcommand"},
      {{"serve"}, "unknown subcommand 'serve'"},
      {{"server"}, "missing --transport"},
      {{"server", "--transport", "motley", "--listen", "127.0.0.1:0", "--forward", "127.0.0.1:1"},
       "transport 'motley' has no server side here"},
      {{"client", "--transport", "nope", "--listen", "127.0.0.1:0", "--connect", "127.0.0.1:1"},
       "transport 'nope' has no client side here"},
      {{"server", "--transport", "brume", "--forward", "127.0.0.1:1"}, "missing --listen"},
      {{"server", "--transport", "brume", "--listen", "127.0.0.1:0"}, "missing --forward"},
      {{"server", "--transport", "brume", "--listen", "localhost:x", "--forward", "127.0.0.1:1"},
       "invalid --listen 'localhost:x'"},
      {{"server", "--transport", "vesper", "--listen", "127.0.0.1:0", "--forward", "127.0.0.1:1"},
       "missing --state"},
      {{"client", "--transport", "brume", "--listen", "127.0.0.1:0"}, "missing --connect"},
      {{"client", "--transport", "motley", "--listen", "127.0.0.1:0", "--connect", "127.0.0.1:1"},
       "missing --state"},
      {{"client", "--transport", "courier_lite", "--listen", "127.0.0.1:0", "--socks", "--connect",
        "https://example.com/"},
       "--socks does not apply to courier_lite"},
      {{"client", "--transport", "brume", "--listen", "127.0.0.1:0", "--connect", "127.0.0.1:1",
        "--proxy", "ftp://127.0.0.1:21"},
       "invalid --proxy"},
      {{"client", "--transport", "vesper", "--listen", "127.0.0.1:0", "--connect", "127.0.0.1:1"},
       "invalid --args for vesper: missing argument"},
      {{"client", "--transport", "vesper", "--listen", "127.0.0.1:0", "--connect", "127.0.0.1:1",
        "--args", "cert=AAAA;iat-mode=0"},
       "invalid --args for vesper"},
      {{"client", "--transport", "courier_lite", "--listen", "127.0.0.1:0", "--connect",
        "gopher://x/"},
       "invalid --args for courier_lite"},
      {with(server, {"--forward"}), "option needs an argument: -forward"},
      {with(server, {"--frobnicate"}), "option provided but not defined: -frobnicate"},
      {with(server, {"stray"}), "unexpected argument 'stray'"},
      {with(server, {"--socks"}), "option provided but not defined: -socks"},
      {with(server, {"--log-level", "LOUD"}), "invalid --log-level"},
      {with(server, {"--args", "a=b;c"}), "invalid --args"},
      {with(server, {"--config", dir.Join("missing.json")}), "cannot read config file"},
      {with(server, {"--config", bad_json}), "is not valid JSON"},
      {with(server, {"--config", unknown_key}), "unknown key 'forwrad'"},
      {with(server, {"--config", wrong_type}), "key 'listen' must be a string or a boolean"},
      {with(server, {"--config", not_object}), "expected a JSON object"},
      {with(server, {"--config", duplicate}), "duplicate key 'listen'"},
      {with(server, {"--config", huge}), "is larger than 1 MiB"},
      {with(server, {"--config", "/dev/zero"}), "not a regular file"},
      {with(server, {"--config", fifo}), "not a regular file"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.argv) joined += a + " ";
    SCOPED_TRACE(joined);
    Finished r = RunTunnel(c.argv);
    EXPECT_EQ(r.status, 2) << r.err;
    const std::string first_line = r.err.substr(0, r.err.find('\n'));
    EXPECT_NE(first_line.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nusage: vesper-tunnel server"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }

  Finished help = RunTunnel({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: vesper-tunnel", 0), 0u);
  Finished version = RunTunnel({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("vesper-tunnel-", 0), 0u);

  // Start-up failures: the port is taken; the state directory is a file.
  EchoService taken;
  Finished busy = RunTunnel(
      {"server", "--transport", "brume", "--listen", taken.Addr(), "--forward", "127.0.0.1:1"});
  EXPECT_EQ(busy.status, 1) << busy.err;
  EXPECT_NE(busy.err.find("cannot listen on " + taken.Addr()), std::string::npos) << busy.err;
  const std::string file = dir.Write("not_a_dir", "x");
  Finished state = RunTunnel({"server", "--transport", "vesper", "--listen", "127.0.0.1:0",
                              "--forward", "127.0.0.1:1", "--state", file});
  EXPECT_EQ(state.status, 1) << state.err;
  EXPECT_NE(state.err.find("state directory"), std::string::npos) << state.err;
  Finished log = RunTunnel({"server", "--transport", "brume", "--listen", "127.0.0.1:0",
                            "--forward", "127.0.0.1:1", "--log", dir.Join("no/such/dir/x.log")});
  EXPECT_EQ(log.status, 1) << log.err;
  EXPECT_NE(log.err.find("cannot open log file"), std::string::npos) << log.err;
  // A corrupt identity is refused, not replaced.
  ::mkdir(dir.Join("corrupt").c_str(), 0700);
  dir.Write("corrupt/vesper_state.json", "{\"node-id\": 5");
  Finished corrupt = RunTunnel({"server", "--transport", "vesper", "--listen", "127.0.0.1:0",
                                "--forward", "127.0.0.1:1", "--state", dir.Join("corrupt")});
  EXPECT_EQ(corrupt.status, 1) << corrupt.err;
  EXPECT_EQ(ReadWholeFile(dir.Join("corrupt/vesper_state.json")), "{\"node-id\": 5");
}

// SIGINT stops new connections and waits for the open ones; SIGTERM ends
// the process at once, open connections and all.
TEST(VesperTunnel, SigintDrainsSigtermStops) {
  ScratchDir dir;
  EchoService echo;
  auto t = StartPair(dir, "brume", echo.Addr());
  Sock open = Sock::Connect(t.entry);
  ASSERT_TRUE(open.Send("a"));
  ASSERT_TRUE(open.Recv(1)) << t.client->Describe();

  t.client->Signal(SIGINT);
  EXPECT_TRUE(PollUntil([&] { return !Sock::Connect(t.entry).Ok(); }, 5s));
  ASSERT_TRUE(open.Send("b"));
  ASSERT_TRUE(open.Recv(1)) << "an open connection must keep working after SIGINT";
  EXPECT_TRUE(t.client->Running());
  open.Close();
  EXPECT_EQ(t.client->Wait(5s), 0) << t.client->Describe();

  Sock second = Sock::Connect(t.entry);
  EXPECT_FALSE(second.Ok());
  // The server still carries nothing now, so hold one through a fresh
  // client and end the server under it.
  auto client = StartTunnel(
      {"client", "--transport", "brume", "--listen", "127.0.0.1:0", "--connect", t.server_addr});
  const std::string entry = ListenAddr(*client);
  Sock busy = Sock::Connect(entry);
  ASSERT_TRUE(busy.Send("c"));
  ASSERT_TRUE(busy.Recv(1)) << client->Describe();
  t.server->Signal(SIGTERM);
  EXPECT_EQ(t.server->Wait(3s), 0) << t.server->Describe();
  EXPECT_TRUE(busy.ClosedByPeer(5s));
}

// Not run by Tor, the program outlives the shell that started it: only
// signals end it.
TEST(VesperTunnel, OutlivesItsParent) {
  EchoService echo;
  auto server = StartTunnel(
      {"server", "--transport", "brume", "--listen", "127.0.0.1:0", "--forward", echo.Addr()},
      true);
  const std::string addr = ListenAddr(*server);
  ASSERT_TRUE(server->Running()) << server->Describe();
  server->KillParent();
  std::this_thread::sleep_for(1500ms);  // the bridge's parent check runs once a second
  EXPECT_TRUE(server->Running()) << server->Describe();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(3s), 0) << server->Describe();
}

// OpenSSH's server behind the tunnel, reached by the ssh client through it.
TEST(VesperTunnel, OpenSshThroughTunnel) {
  const std::string sshd = FindProgram("sshd");
  const std::string ssh = FindProgram("ssh");
  const std::string keygen = FindProgram("ssh-keygen");
  if (sshd.empty() || ssh.empty() || keygen.empty()) GTEST_SKIP() << "OpenSSH is not installed";
  ScratchDir dir;
  for (const char* key : {"host_key", "user_key"}) {
    const std::string cmd = keygen + " -q -t ed25519 -N '' -f " + dir.Join(key) + " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  ASSERT_EQ(
      std::system(("cp " + dir.Join("user_key.pub") + " " + dir.Join("authorized_keys")).c_str()),
      0);
  ::chmod(dir.Join("host_key").c_str(), 0600);
  ::chmod(dir.Join("user_key").c_str(), 0600);
  auto argv = [&](uint16_t port) -> std::vector<std::string> {
    const std::string config =
        dir.Write("sshd_config", "HostKey " + dir.Join("host_key") + "\nAuthorizedKeysFile " +
                                     dir.Join("authorized_keys") +
                                     "\nListenAddress 127.0.0.1\nStrictModes no\nUsePAM no\n"
                                     "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                     "PermitRootLogin prohibit-password\nPidFile none\n"
                                     "AllowUsers root\n");
    return {sshd, "-D", "-e", "-f", config, "-p", std::to_string(port)};
  };
  ::mkdir("/run/sshd", 0755);  // sshd insists on its privilege separation directory
  std::string why;
  uint16_t port = 0;
  auto daemon = Daemon::StartOnFreePort(argv, dir.Join("sshd.log"), &why, &port);
  ASSERT_TRUE(daemon) << why << ReadWholeFile(dir.Join("sshd.log")).value_or("");

  auto t = StartPair(dir, "vesper", Loopback(port));
  ASSERT_TRUE(t.client->Running()) << t.server->Describe() << t.client->Describe();
  const std::string entry_port = t.entry.substr(t.entry.rfind(':') + 1);
  const std::string cmd = ssh +
                          " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                          " -o BatchMode=yes -o ConnectTimeout=10 -o LogLevel=ERROR -i " +
                          dir.Join("user_key") + " -p " + entry_port + " root@127.0.0.1 echo ok";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int status = ::pclose(p);
  EXPECT_EQ(status, 0) << ReadWholeFile(dir.Join("sshd.log")).value_or("");
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
}  // namespace vp::tunnel
