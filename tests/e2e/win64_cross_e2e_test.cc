// vesper across platforms: the Windows build (run under wine64) as the
// client of a bridge built for Linux, and a Linux client of the Windows
// build as the bridge, each started as Tor starts it and carrying 1 MiB
// each way. Runs when VP_WIN64_VESPERPROXY names the Windows vesperproxy.exe
// (scripts/cross/test-win64.sh sets it, and WINEPREFIX); skipped otherwise.
#include <gtest/gtest.h>

#include <thread>

#include "crypto/sha.h"
#include "support/bytes.h"
#include "support/pt.h"

namespace vp::testing {
namespace {

// 1 MiB written through the tunnel while the echo is read back, both
// compared by their SHA-256.
void CarryOneMiBEachWay(const std::string& socks, const std::string& bridge,
                        const std::string& args) {
  auto c = TorSocks5Connect(socks, bridge, args);
  ASSERT_EQ(c.reply, 0);
  const auto data = SeededBytes(1 << 20, 32);
  bool sent = true;
  std::thread writer([&] {
    for (size_t off = 0; off < data.size() && sent; off += 16384) {
      sent = c.sock.Send(std::span(data).subspan(off, std::min<size_t>(16384, data.size() - off)));
    }
  });
  auto got = c.sock.Recv(data.size());
  writer.join();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(got);
  EXPECT_EQ(crypto::Sha256(*got), crypto::Sha256(data));
}

class Win64Cross : public ::testing::Test {
 protected:
  void SetUp() override {
    windows_ = WindowsProgram();
    if (!windows_) GTEST_SKIP() << "VP_WIN64_VESPERPROXY is not set";
  }
  std::optional<SpawnOptions> windows_;
};

PtProcess StartBridgeWith(const ScratchDir& dir, SpawnOptions o, const std::string& orport) {
  o.env = {{"TOR_PT_SERVER_TRANSPORTS", "vesper"},
           {"TOR_PT_SERVER_BINDADDR", "vesper-127.0.0.1:0"},
           {"TOR_PT_ORPORT", orport}};
  return StartPtWith(dir, "bridge", std::move(o), "SMETHODS DONE\n");
}

PtProcess StartClientWith(const ScratchDir& dir, SpawnOptions o) {
  o.env = {{"TOR_PT_CLIENT_TRANSPORTS", "vesper"}};
  return StartPtWith(dir, "client", std::move(o), "CMETHODS DONE\n");
}

std::string BridgeArgs(const PtProcess& bridge) {
  auto args = bridge.ArgsOf("vesper");
  return "cert=" + args["cert"] + ";iat-mode=0";
}

TEST_F(Win64Cross, WindowsClientThroughLinuxBridge) {
  ScratchDir dir;
  EchoService orport;
  auto bridge = StartBridgeWith(dir, SpawnOptions{}, orport.Addr());
  const std::string bridge_addr = bridge.AddrOf("SMETHOD", "vesper");
  ASSERT_FALSE(bridge_addr.empty()) << bridge.proc->Describe();
  auto client = StartClientWith(dir, *windows_);
  const std::string socks = client.AddrOf("CMETHOD", "vesper");
  ASSERT_FALSE(socks.empty()) << client.proc->Describe();
  // The status lines end in "\n" alone: no "\r" reached Tor.
  EXPECT_EQ(client.proc->Stdout().find('\r'), std::string::npos);
  CarryOneMiBEachWay(socks, bridge_addr, BridgeArgs(bridge));
}

TEST_F(Win64Cross, LinuxClientThroughWindowsBridge) {
  ScratchDir dir;
  EchoService orport;
  auto bridge = StartBridgeWith(dir, *windows_, orport.Addr());
  const std::string bridge_addr = bridge.AddrOf("SMETHOD", "vesper");
  ASSERT_FALSE(bridge_addr.empty()) << bridge.proc->Describe();
  EXPECT_EQ(bridge.proc->Stdout().find('\r'), std::string::npos);
  // The Windows bridge wrote its bridge line where Linux's would be.
  auto line = ReadWholeFile(bridge.state_dir + "/vesper_bridgeline.txt").value_or("");
  EXPECT_NE(line.find("Bridge vesper <IP ADDRESS>:<PORT> <FINGERPRINT> cert="), std::string::npos);
  auto client = StartClientWith(dir, SpawnOptions{});
  const std::string socks = client.AddrOf("CMETHOD", "vesper");
  ASSERT_FALSE(socks.empty()) << client.proc->Describe();
  CarryOneMiBEachWay(socks, bridge_addr, BridgeArgs(bridge));
}

}  // namespace
}  // namespace vp::testing
