// libvesperproxy through its C interface, as an app uses it: clients and
// bridges side by side in the test's own process.
#include <dirent.h>
#include <gtest/gtest.h>
#include <vesperproxy/vesperproxy.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/pt.h"

namespace vp::lib {
namespace {

using namespace vp::testing;
using namespace std::chrono_literals;

// What the callbacks of one handle received.
struct Received {
  std::mutex mu;
  std::string log;
  std::string status;

  static void Log(void* user, int, const char* line) {
    auto* r = static_cast<Received*>(user);
    std::lock_guard lock(r->mu);
    r->log.append(line).push_back('\n');
  }
  static void Status(void* user, const char* lines) {
    auto* r = static_cast<Received*>(user);
    std::lock_guard lock(r->mu);
    r->status.append(lines);
  }
  std::string Log() {
    std::lock_guard lock(mu);
    return log;
  }
  std::string Status() {
    std::lock_guard lock(mu);
    return status;
  }
};

struct ConfigDeleter {
  void operator()(vp_config* c) const { vp_config_free(c); }
};
using Config = std::unique_ptr<vp_config, ConfigDeleter>;

Config NewConfig(std::initializer_list<std::pair<const char*, std::string>> values,
                 Received* received = nullptr) {
  Config c(vp_config_new());
  for (const auto& [key, value] : values) {
    EXPECT_EQ(vp_config_set(c.get(), key, value.c_str()), VP_OK)
        << key << ": " << vp_config_error(c.get());
  }
  if (received != nullptr) {
    vp_config_set_log(c.get(), Received::Log, received);
    vp_config_set_status(c.get(), Received::Status, received);
  }
  return c;
}

int Entries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  ::closedir(d);
  return n;
}

// Descriptors and threads of the process, the settling of what others close
// asynchronously (a peer's end, a service's worker) waited for.
bool SettlesAt(int fds, int tasks) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    if (Entries("/proc/self/fd") == fds && Entries("/proc/self/task") == tasks) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Library, RefusesUnknownKeysAndBadValuesNamingThem) {
  struct Case {
    const char* key;
    const char* value;
    int code;
    const char* text;    // in vp_strerror(code)
    const char* detail;  // in vp_config_error
  } cases[] = {
      {"bogus", "1", VP_ERR_UNKNOWN_KEY, "unknown configuration key", "unknown key \"bogus\""},
      {"TOR_PT_ORPORT", "127.0.0.1:1", VP_ERR_UNKNOWN_KEY, "unknown", "TOR_PT_ORPORT"},
      {"log_level", "LOUD", VP_ERR_BAD_VALUE + 11, "bad value for log_level",
       "invalid log level 'LOUD'"},
      {"enable_logging", "yes", VP_ERR_BAD_VALUE + 12, "bad value for enable_logging", "0 or 1"},
      {"unsafe_logging", "", VP_ERR_BAD_VALUE + 13, "bad value for unsafe_logging", "0 or 1"},
      {"status_interval", "0", VP_ERR_BAD_VALUE + 19, "bad value for status_interval", "\"0\""},
  };
  Config c(vp_config_new());
  for (const auto& k : cases) {
    EXPECT_EQ(vp_config_set(c.get(), k.key, k.value), k.code) << k.key;
    EXPECT_NE(std::string(vp_strerror(k.code)).find(k.text), std::string::npos)
        << k.key << ": " << vp_strerror(k.code);
    EXPECT_NE(std::string(vp_config_error(c.get())).find(k.detail), std::string::npos)
        << k.key << ": " << vp_config_error(c.get());
  }
  EXPECT_EQ(vp_config_set(c.get(), "log_level", "debug"), VP_OK);
  EXPECT_STREQ(vp_config_error(c.get()), "");
  EXPECT_EQ(vp_config_set(nullptr, "log_level", "INFO"), VP_ERR_ARGUMENT);
  EXPECT_STREQ(vp_strerror(-12345), "unknown error");
  EXPECT_EQ(std::string(vp_version()).rfind("vesperproxy-", 0), 0u);
}

TEST(Library, StartFailuresAreCodesThatNameTheKey) {
  ScratchDir dir;
  struct Case {
    std::vector<std::pair<const char*, std::string>> values;
    bool bridge;
    int code;
    const char* detail;
  } cases[] = {
      {{{"state_location", dir.Join("a")}}, false, VP_ERR_NO_TRANSPORTS, "client_transports"},
      {{{"client_transports", "vesper"}}, false, VP_ERR_STATE_DIR, "state_location"},
      {{{"client_transports", "vesper"},
        {"state_location", dir.Join("b")},
        {"managed_transport_ver", "2"}},
       false,
       VP_ERR_CONFIG,
       "no-version"},
      {{{"client_transports", "vesper"},
        {"state_location", dir.Join("c")},
        {"proxy", "gopher://127.0.0.1:1"}},
       false,
       VP_ERR_BAD_VALUE + 8,
       "invalid scheme: gopher"},
      {{{"client_transports", "bogus"}, {"state_location", dir.Join("d")}},
       false,
       VP_ERR_NOTHING_LAUNCHED,
       ""},
      {{{"server_transports", "vesper"},
        {"state_location", dir.Join("e")},
        {"server_bindaddr", "vesper"},
        {"orport", "127.0.0.1:1"}},
       true,
       VP_ERR_BAD_VALUE + 3,
       "server_bindaddr: \"vesper\""},
      {{{"server_transports", "vesper"},
        {"state_location", dir.Join("f")},
        {"server_bindaddr", "vesper-127.0.0.1:0"}},
       true,
       VP_ERR_BAD_VALUE + 4,
       "need orport or extended_server_port"},
  };
  for (const auto& k : cases) {
    Config c(vp_config_new());
    for (const auto& [key, value] : k.values)
      ASSERT_EQ(vp_config_set(c.get(), key, value.c_str()), 0);
    Received got;
    vp_config_set_status(c.get(), Received::Status, &got);
    int code;
    if (k.bridge) {
      vp_bridge* b = reinterpret_cast<vp_bridge*>(&got);
      code = vp_bridge_start(c.get(), &b);
      EXPECT_EQ(b, nullptr);
    } else {
      vp_client* cl = reinterpret_cast<vp_client*>(&got);
      code = vp_client_start(c.get(), &cl);
      EXPECT_EQ(cl, nullptr);
    }
    EXPECT_EQ(code, k.code) << vp_config_error(c.get()) << "\n" << got.Status();
    EXPECT_NE(std::string(vp_config_error(c.get())).find(k.detail), std::string::npos)
        << vp_config_error(c.get());
  }
}

class LibraryPair : public ::testing::Test {
 protected:
  void StartBridge(Received* got = nullptr) {
    auto cfg = NewConfig({{"server_transports", "vesper"},
                          {"server_bindaddr", "vesper-127.0.0.1:0"},
                          {"orport", orport_.Addr()},
                          {"state_location", dir_.Join("bridge")},
                          {"log_level", "INFO"}},
                         got);
    ASSERT_EQ(vp_bridge_start(cfg.get(), &bridge_), VP_OK) << vp_config_error(cfg.get());
    bridge_addr_ = "127.0.0.1:" + std::to_string(vp_bridge_port(bridge_, "vesper"));
    args_ = vp_bridge_client_args(bridge_, "vesper");
  }
  void TearDown() override { vp_bridge_stop(bridge_); }

  ScratchDir dir_;
  EchoService orport_;
  vp_bridge* bridge_ = nullptr;
  std::string bridge_addr_;
  std::string args_;
};

TEST_F(LibraryPair, ClientAndBridgeInOneProcessCarryDataWithLogsOfTheirOwn) {
  Received bridge_got, client_got;
  StartBridge(&bridge_got);
  EXPECT_NE(args_.find("cert="), std::string::npos) << args_;
  EXPECT_NE(args_.find(";iat-mode=0"), std::string::npos) << args_;
  EXPECT_EQ(vp_bridge_port(bridge_, "brume"), -1);
  EXPECT_EQ(vp_bridge_client_args(bridge_, "brume"), nullptr);

  auto cfg = NewConfig({{"client_transports", "vesper,brume"},
                        {"state_location", dir_.Join("client")},
                        {"log_level", "INFO"}},
                       &client_got);
  vp_client* client = nullptr;
  ASSERT_EQ(vp_client_start(cfg.get(), &client), VP_OK) << vp_config_error(cfg.get());
  cfg.reset();  // the handle keeps what it needs
  const int port = vp_client_socks_port(client, "vesper");
  ASSERT_GT(port, 0);
  EXPECT_GT(vp_client_socks_port(client, "brume"), 0);
  EXPECT_EQ(vp_client_socks_port(client, "nimbus"), -1);
  EXPECT_NE(
      client_got.Status().find("CMETHOD vesper socks5 127.0.0.1:" + std::to_string(port) + "\n"),
      std::string::npos)
      << client_got.Status();
  EXPECT_NE(bridge_got.Status().find("SMETHOD vesper " + bridge_addr_ + " ARGS:cert="),
            std::string::npos)
      << bridge_got.Status();

  auto c = TorSocks5Connect("127.0.0.1:" + std::to_string(port), bridge_addr_, args_);
  ASSERT_EQ(c.reply, 0);
  std::vector<uint8_t> payload(256 * 1024);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
  std::thread sender([&] { EXPECT_TRUE(c.sock.Send(payload)); });
  auto back = c.sock.Recv(payload.size());
  sender.join();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, payload);
  EXPECT_EQ(vp_client_connections(client), 1);

  // Stopped with the tunnel open: it closes, and the call returns after.
  vp_client_stop(client);
  EXPECT_TRUE(c.sock.ClosedByPeer(2s));
  vp_client_stop(nullptr);
  // Before the callbacks' receiver goes.
  vp_bridge_stop(std::exchange(bridge_, nullptr));

  const std::string client_log = client_got.Log(), bridge_log = bridge_got.Log();
  EXPECT_NE(client_log.find("[INFO]: vesper - registered listener: 127.0.0.1:"), std::string::npos)
      << client_log;
  EXPECT_NE(client_log.find("initializing client transport listeners"), std::string::npos);
  EXPECT_EQ(client_log.find("server"), std::string::npos) << client_log;
  EXPECT_NE(bridge_log.find("initializing server transport listeners"), std::string::npos)
      << bridge_log;
  EXPECT_EQ(bridge_log.find("client transport"), std::string::npos) << bridge_log;
  EXPECT_EQ(bridge_log.find("127.0.0.1"), std::string::npos)
      << "addresses scrubbed: " << bridge_log;
}

// Without Tor: a bridge forwarding to a fixed target, reached by a client
// that carries plain TCP to it and by one that reads SOCKS5 requests, the
// arguments given once; no state for a client that keeps none.
TEST(Library, WithoutTorABridgeForwardsAndClientsCarryToTheirTargets) {
  ScratchDir dir;
  EchoService target;
  const std::string log = dir.Join("bridge.log");
  auto bcfg = NewConfig({{"server_transports", "vesper"},
                         {"server_bindaddr", "vesper-127.0.0.1:0"},
                         {"server_forward", target.Addr()},
                         {"server_transport_options", "vesper:iat-mode=1"},
                         {"state_location", dir.Join("bridge")},
                         {"log_level", "INFO"},
                         {"log_file", log}});
  Received bridge_got;
  vp_config_set_status(bcfg.get(), Received::Status, &bridge_got);
  vp_bridge* bridge = nullptr;
  ASSERT_EQ(vp_bridge_start(bcfg.get(), &bridge), VP_OK) << vp_config_error(bcfg.get());
  const std::string bridge_addr = "127.0.0.1:" + std::to_string(vp_bridge_port(bridge, "vesper"));
  const std::string args = vp_bridge_client_args(bridge, "vesper");
  EXPECT_NE(args.find(";iat-mode=1"), std::string::npos) << args;
  EXPECT_EQ(bridge_got.Status().find("SMETHOD "), std::string::npos) << bridge_got.Status();

  auto plain = NewConfig({{"client_transports", "vesper"},
                          {"client_bindaddr", "vesper-127.0.0.1:0"},
                          {"client_target", bridge_addr},
                          {"client_args", args}});
  auto socks = NewConfig({{"client_transports", "vesper"},
                          {"client_bindaddr", "vesper-127.0.0.1:0"},
                          {"client_args", args}});
  vp_client* plain_client = nullptr;
  vp_client* socks_client = nullptr;
  ASSERT_EQ(vp_client_start(plain.get(), &plain_client), VP_OK) << vp_config_error(plain.get());
  ASSERT_EQ(vp_client_start(socks.get(), &socks_client), VP_OK) << vp_config_error(socks.get());

  Sock s =
      Sock::Connect("127.0.0.1:" + std::to_string(vp_client_socks_port(plain_client, "vesper")));
  ASSERT_TRUE(s.Send("plain"));
  auto got = s.Recv(5);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "plain");
  auto c = Socks5Connect(
      "127.0.0.1:" + std::to_string(vp_client_socks_port(socks_client, "vesper")), bridge_addr);
  ASSERT_EQ(c.reply, 0);
  ASSERT_TRUE(c.sock.Send("socks"));
  got = c.sock.Recv(5);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "socks");
  EXPECT_TRUE(PollUntil([&] { return CountIn(FileText(log), "new connection") == 2; }, 5s))
      << FileText(log);

  vp_client_stop(plain_client);
  vp_client_stop(socks_client);
  vp_bridge_stop(bridge);

  // Refusals name the key, and say what to do on a second line.
  struct Case {
    std::vector<std::pair<const char*, std::string>> values;
    const char* error;
    const char* detail;
  } cases[] = {
      {{{"client_args", "cert=AA;iat-mode=0"}, {"client_target", "127.0.0.1:1"}},
       "bad value for client_args",
       "cert length 1 is invalid\ncert= is 2 characters long here and must be 70"},
      {{{"client_args", "cert"}}, "bad value for client_args", ""},
      {{{"client_bindaddr", "brume-127.0.0.1:0"}},
       "bad value for client_bindaddr",
       "client_bindaddr is not vesper-IP:PORT"},
      {{{"client_bindaddr", "vesper-" + target.Addr()}, {"client_args", args}},
       "no transport could be launched",
       ""},
  };
  for (const auto& k : cases) {
    Config cfg(vp_config_new());
    ASSERT_EQ(vp_config_set(cfg.get(), "client_transports", "vesper"), VP_OK);
    ASSERT_EQ(vp_config_set(cfg.get(), "client_bindaddr", "vesper-127.0.0.1:0"), VP_OK);
    for (const auto& [key, value] : k.values) {
      ASSERT_EQ(vp_config_set(cfg.get(), key, value.c_str()), VP_OK);
    }
    vp_client* client = nullptr;
    const int code = vp_client_start(cfg.get(), &client);
    EXPECT_EQ(client, nullptr);
    EXPECT_STREQ(vp_strerror(code), k.error) << vp_config_error(cfg.get());
    EXPECT_NE(std::string(vp_config_error(cfg.get())).find(k.detail), std::string::npos)
        << vp_config_error(cfg.get());
  }
}

// Each stop closes a tunnel that is carrying data; at the end every thread
// and descriptor of the thousand clients is gone.
TEST(Library, StartStopCyclesWithATunnelOpenLeaveNoThreadOrDescriptor) {
  {
    // What starts once per process (libsodium, a sanitizer's own thread)
    // is not counted.
    ScratchDir warm;
    auto cfg = NewConfig({{"client_transports", "brume"}, {"state_location", warm.Path()}});
    vp_client* client = nullptr;
    ASSERT_EQ(vp_client_start(cfg.get(), &client), VP_OK);
    vp_client_stop(client);
  }
  const int fds_before = Entries("/proc/self/fd");
  const int tasks_before = Entries("/proc/self/task");
  {
    ScratchDir dir;
    EchoService orport;
    auto bcfg = NewConfig({{"server_transports", "brume"},
                           {"server_bindaddr", "brume-127.0.0.1:0"},
                           {"orport", orport.Addr()},
                           {"state_location", dir.Join("bridge")}});
    vp_bridge* bridge = nullptr;
    ASSERT_EQ(vp_bridge_start(bcfg.get(), &bridge), VP_OK) << vp_config_error(bcfg.get());
    const std::string bridge_addr = "127.0.0.1:" + std::to_string(vp_bridge_port(bridge, "brume"));
    auto ccfg = NewConfig({{"client_transports", "brume"}, {"state_location", dir.Join("client")}});
    constexpr int cycles = 1000;
    for (int i = 0; i < cycles; ++i) {
      vp_client* client = nullptr;
      ASSERT_EQ(vp_client_start(ccfg.get(), &client), VP_OK) << vp_config_error(ccfg.get());
      auto c = TorSocks5Connect(
          "127.0.0.1:" + std::to_string(vp_client_socks_port(client, "brume")), bridge_addr, "");
      ASSERT_EQ(c.reply, 0) << "cycle " << i;
      ASSERT_TRUE(c.sock.Send("x"));
      ASSERT_TRUE(c.sock.Recv(1)) << "cycle " << i;
      ASSERT_TRUE(c.sock.Send("y"));  // on its way as the client stops
      vp_client_stop(client);
      ASSERT_TRUE(c.sock.ClosedByPeer(2s)) << "cycle " << i;
    }
    vp_bridge_stop(bridge);
  }
  EXPECT_TRUE(SettlesAt(fds_before, tasks_before))
      << "descriptors " << fds_before << " -> " << Entries("/proc/self/fd") << ", threads "
      << tasks_before << " -> " << Entries("/proc/self/task");
}

}  // namespace
}  // namespace vp::lib
