// A vesper tunnel between this build's vesper-tunnel and one built for
// another architecture, run under its emulator (qemu-user), both ways: the
// foreign client to this server, and this client to the foreign server. Each
// carries 1 MiB up and a different 1 MiB down at once, both checked by their
// SHA-256. scripts/cross/test-arm.sh names the foreign program:
//
//   VP_CROSS_TUNNEL_BIN   the other architecture's vesper-tunnel
//   VP_CROSS_EMULATOR     what runs it (qemu-aarch64-static, say); empty when
//                         the kernel runs it by itself (binfmt_misc)
//
// Without VP_CROSS_TUNNEL_BIN the test is skipped.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "support/bytes.h"
#include "support/pt.h"
#include "support/tunnel.h"

namespace vp::testing {
namespace {

constexpr size_t kBytes = 1 << 20;
// Emulated key generation and handshakes are slow: generous limits.
constexpr auto kStartLimit = 60s;

using Digest = std::array<uint8_t, 32>;

Digest Sha256(std::span<const uint8_t> b) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// Reads kBytes, keeps their digest, and answers with `reply` at the same
// time.
class UpDownService final : public Service {
 public:
  explicit UpDownService(std::vector<uint8_t> reply) : reply_(std::move(reply)) { Start(); }
  ~UpDownService() override { Stop(); }
  std::optional<Digest> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 protected:
  void Serve(Sock& s) override {
    std::thread down([&] { s.Send(reply_); });
    auto up = s.Recv(kBytes);
    down.join();
    std::lock_guard lock(mu_);
    if (up) received_ = Sha256(*up);
  }

 private:
  std::vector<uint8_t> reply_;
  std::mutex mu_;
  std::optional<Digest> received_;
};

// A vesper-tunnel, this build's or the foreign one, waited for until it says
// where it listens.
std::unique_ptr<Process> Start(bool foreign, std::vector<std::string> args) {
  SpawnOptions o;
  o.path = VESPER_TUNNEL_BIN;
  o.args = std::move(args);
  if (foreign) {
    o.path = std::getenv("VP_CROSS_TUNNEL_BIN");
    const char* emulator = std::getenv("VP_CROSS_EMULATOR");
    o.emulator = emulator != nullptr ? emulator : "";
  }
  auto p = std::make_unique<Process>(o);
  PollUntil([&] { return !ListenAddr(*p).empty() || !p->Running(); }, kStartLimit);
  return p;
}

class CrossArch : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Vesper, CrossArch, ::testing::Values(true, false), [](const auto& info) {
  return info.param ? "ForeignClient" : "ForeignServer";
});

TEST_P(CrossArch, OneMebibyteEachWay) {
  if (std::getenv("VP_CROSS_TUNNEL_BIN") == nullptr) {
    GTEST_SKIP() << "VP_CROSS_TUNNEL_BIN names no foreign vesper-tunnel";
  }
  const bool foreign_client = GetParam();
  const auto up = SeededBytes(kBytes, 1), down = SeededBytes(kBytes, 2);
  UpDownService service(down);
  ScratchDir dir;

  auto server =
      Start(!foreign_client, {"server", "--transport", "vesper", "--listen", "127.0.0.1:0",
                              "--forward", service.Addr(), "--state", dir.Join("state")});
  const std::string server_addr = ListenAddr(*server);
  ASSERT_FALSE(server_addr.empty()) << server->Describe();
  ASSERT_TRUE(server->WaitForStdout("\n", kStartLimit)) << server->Describe();
  std::string bridge_args = server->Stdout();
  bridge_args.pop_back();
  auto client = Start(foreign_client, {"client", "--transport", "vesper", "--listen", "127.0.0.1:0",
                                       "--connect", server_addr, "--args", bridge_args});
  const std::string entry = ListenAddr(*client);
  ASSERT_FALSE(entry.empty()) << client->Describe();

  Sock s = Sock::Connect(entry);
  s.SetTimeouts(60s);
  std::thread sender([&] { s.Send(up); });
  auto got = s.Recv(kBytes);
  sender.join();
  ASSERT_TRUE(got) << server->Describe() << client->Describe();
  EXPECT_EQ(Sha256(*got), Sha256(down));
  ASSERT_TRUE(PollUntil([&] { return service.Received().has_value(); }, 30s));
  EXPECT_EQ(*service.Received(), Sha256(up));

  for (auto* p : {client.get(), server.get()}) {
    p->Signal(SIGTERM);
    EXPECT_TRUE(p->Wait(30s).has_value()) << p->Describe();
  }
}

}  // namespace
}  // namespace vp::testing
