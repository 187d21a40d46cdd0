// vesper frames beside the secret box they are made of: the framing cost on
// top of sealing and opening is the length mask (one SipHash block) and the
// nonce.
#include <benchmark/benchmark.h>

#include <numeric>
#include <vector>

#include "common/ntor/ntor.h"
#include "common/replayfilter/replayfilter.h"
#include "crypto/secretbox.h"
#include "transports/vesper/framing/framing.h"
#include "transports/vesper/handshake_ntor.h"
#include "transports/vesper/packet.h"

namespace {

using namespace vp::transports::vesper;

constexpr size_t payloadSize = maxPacketPayloadLength;  // 1427: a full data packet

std::vector<uint8_t> benchKey() {
  std::vector<uint8_t> k(framing::KeyLength);
  std::iota(k.begin(), k.end(), uint8_t{3});
  return k;
}

void BM_SecretboxSeal1427(benchmark::State& state) {
  vp::crypto::SecretboxKey key{};
  vp::crypto::SecretboxNonce nonce{};
  std::vector<uint8_t> msg(payloadSize, 0x61), box(payloadSize + 16);
  for (auto _ : state) {
    vp::crypto::SecretboxSeal(box, msg, nonce, key);
    benchmark::DoNotOptimize(box.data());
    nonce[23]++;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * payloadSize);
}
BENCHMARK(BM_SecretboxSeal1427);

void BM_SecretboxOpen1427(benchmark::State& state) {
  vp::crypto::SecretboxKey key{};
  vp::crypto::SecretboxNonce nonce{};
  std::vector<uint8_t> msg(payloadSize, 0x61), box(payloadSize + 16), out(payloadSize);
  vp::crypto::SecretboxSeal(box, msg, nonce, key);
  for (auto _ : state) {
    bool ok = vp::crypto::SecretboxOpen(out, box, nonce, key);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * payloadSize);
}
BENCHMARK(BM_SecretboxOpen1427);

void BM_VesperFrameEncode1427(benchmark::State& state) {
  auto key = benchKey();
  framing::Encoder enc(key);
  std::vector<uint8_t> payload(framing::MaximumFramePayloadLength, 0x61);
  std::vector<uint8_t> frame(framing::MaximumSegmentLength);
  for (auto _ : state) {
    auto n = enc.Encode(frame, std::span(payload).first(payloadSize + packetOverhead));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * payloadSize);
}
BENCHMARK(BM_VesperFrameEncode1427);

// Encode and decode in lock-step, so the decoder always has one whole frame.
void BM_VesperFrameEncodeDecode1427(benchmark::State& state) {
  auto key = benchKey();
  framing::Encoder enc(key);
  framing::Decoder dec(key);
  std::vector<uint8_t> payload(payloadSize + packetOverhead, 0x61);
  std::vector<uint8_t> frame(framing::MaximumSegmentLength);
  std::vector<uint8_t> out(framing::MaximumFramePayloadLength);
  framing::ByteQueue q;
  for (auto _ : state) {
    auto n = enc.Encode(frame, payload);
    q.Append(std::span(frame).first(*n));
    auto m = dec.Decode(out, q);
    if (!m) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * payloadSize);
}
BENCHMARK(BM_VesperFrameEncodeDecode1427);

// makePacket into a reused burst, as Write does for a full chunk.
void BM_VesperMakePacket1427(benchmark::State& state) {
  auto key = benchKey();
  framing::Encoder enc(key);
  std::vector<uint8_t> data(payloadSize, 0x61), burst;
  burst.reserve(framing::MaximumSegmentLength * 32);
  for (auto _ : state) {
    burst.clear();
    auto r = makePacket(enc, burst, packetTypePayload, data, 0);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * payloadSize);
}
BENCHMARK(BM_VesperMakePacket1427);

}  // namespace

// ---- handshakes ----

namespace {

// The bridge's whole share of one handshake without the sockets: its
// ephemeral key pair, the client message's mark search and three hour MACs,
// the ntor exchange, the key expansion, the frame keys and the answer with
// its seed frame. Compare with BM_X25519ScalarMult (one multiplication).
void BM_VesperBridgeHandshakeCpu(benchmark::State& state) {
  auto nodeID = *vp::common::ntor::NodeIDFromHex("0102030405060708090a0b0c0d0e0f1011121314");
  auto identity = *vp::common::ntor::NewKeypair(false);
  auto filter = std::move(*vp::common::replayfilter::ReplayFilter::New(std::chrono::hours(3)));
  auto lenSeed = *vp::common::drbg::NewSeed();
  constexpr size_t batch = 256;
  std::vector<std::vector<uint8_t>> messages;
  for (size_t i = 0; i < batch; ++i) {
    clientHandshake c(nodeID, identity.Public(), *vp::common::ntor::NewKeypair(true));
    messages.push_back(*c.generateHandshake());
  }
  size_t i = 0;
  for (auto _ : state) {
    if (i == batch) {
      // Fresh messages (outside the timing) so that none is a replay.
      state.PauseTiming();
      filter = std::move(*vp::common::replayfilter::ReplayFilter::New(std::chrono::hours(3)));
      i = 0;
      state.ResumeTiming();
    }
    auto session = *vp::common::ntor::NewKeypair(true);
    serverHandshake s(nodeID, identity, session);
    auto seed = s.parseClientHandshake(*filter, messages[i++]);
    if (!seed) {
      state.SkipWithError("handshake refused");
      break;
    }
    auto okm = vp::common::ntor::Kdf(*seed, 144);
    framing::Encoder enc{std::span<const uint8_t>(okm).subspan(72)};
    framing::Decoder dec{std::span<const uint8_t>(okm).first(72)};
    auto answer = *s.generateHandshake();
    auto r = makePacket(enc, answer, packetTypePrngSeed, lenSeed.Bytes(), 0);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(dec);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_VesperBridgeHandshakeCpu);

}  // namespace

// ---- tunnels through the built program ----
//
// A bridge process (server mode, vesper and brume) in front of an ORPort of
// our own, and a client process (client mode) that this process reaches over
// SOCKS5 as Tor would. Everything in one run, so the ratios compare like with
// like: raw loopback straight to the ORPort, a vesper tunnel at iat-mode 0,
// a brume tunnel. CPU is the user+system time of both processes.

#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "../tests/transports/vesper/pt_process.h"

namespace {

using namespace vp::transports::vesper::e2e;

// The ORPort: a first byte 'S' makes the connection a sink that reads an
// 8-byte big-endian count, swallows that many bytes and answers one byte;
// 'E' makes it an echo.
class BenchOrPort {
 public:
  BenchOrPort() {
    fd_ = listenLoopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] { serve(c); }).detach();
      }
    });
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static void serve(int c) {
    std::vector<uint8_t> buf(1 << 16);
    Sock s(c);
    uint8_t mode;
    if (!s.RecvAll(&mode, 1, 3600s)) return;
    if (mode == 'E') {
      for (;;) {
        ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0 || !s.SendAll(buf.data(), size_t(n))) return;
      }
    }
    for (;;) {
      uint8_t hdr[8];
      if (!s.RecvAll(hdr, 8, 3600s)) return;
      uint64_t want = 0;
      for (uint8_t b : hdr) want = want << 8 | b;
      while (want > 0) {
        ssize_t n = ::recv(c, buf.data(), std::min<uint64_t>(want, buf.size()), 0);
        if (n <= 0) return;
        want -= uint64_t(n);
      }
      uint8_t ack = 1;
      if (!s.SendAll(&ack, 1)) return;
    }
  }
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct Tunnels {
  BenchOrPort orport;
  std::string stateBridge = "/tmp/vesper-bench-bridge", stateClient = "/tmp/vesper-bench-client";
  std::unique_ptr<PtProcess> bridge, client;
  std::string vesperAddr, brumeAddr, socksVesper, socksBrume, cert;
  pid_t bridgePid = 0, clientPid = 0;

  Tunnels() {
    std::system(("rm -rf " + stateBridge + " " + stateClient).c_str());
    uint16_t pv = freePort(), pb = freePort();
    vesperAddr = "127.0.0.1:" + std::to_string(pv);
    brumeAddr = "127.0.0.1:" + std::to_string(pb);
    bridge = std::make_unique<PtProcess>(
        VESPERPROXY_BIN,
        std::map<std::string, std::string>{
            {"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
            {"TOR_PT_STATE_LOCATION", stateBridge},
            {"TOR_PT_SERVER_TRANSPORTS", "vesper,brume"},
            {"TOR_PT_SERVER_BINDADDR", "vesper-" + vesperAddr + ",brume-" + brumeAddr},
            {"TOR_PT_ORPORT", orport.Addr()},
            {"TOR_PT_EXIT_ON_STDIN_CLOSE", "1"}});
    for (int i = 0; i < 8; ++i) {
      auto l = bridge->ReadLine();
      if (!l) break;
      if (auto at = l->find("cert="); at != std::string::npos) {
        cert = l->substr(at + 5, 70);
      }
      if (*l == "SMETHODS DONE") break;
    }
    client = std::make_unique<PtProcess>(
        VESPERPROXY_BIN,
        std::map<std::string, std::string>{{"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
                                           {"TOR_PT_STATE_LOCATION", stateClient},
                                           {"TOR_PT_CLIENT_TRANSPORTS", "vesper,brume"},
                                           {"TOR_PT_EXIT_ON_STDIN_CLOSE", "1"}});
    for (int i = 0; i < 8; ++i) {
      auto l = client->ReadLine();
      if (!l) break;
      if (l->rfind("CMETHOD vesper socks5 ", 0) == 0) socksVesper = l->substr(22);
      if (l->rfind("CMETHOD brume socks5 ", 0) == 0) socksBrume = l->substr(21);
      if (*l == "CMETHODS DONE") break;
    }
  }

  static Tunnels& Get() {
    static Tunnels* t = new Tunnels();
    return *t;
  }

  // kind 0: raw loopback, 1: vesper iat-mode 0, 2: brume.
  Sock Open(int kind, char mode) {
    Sock s;
    if (kind == 0) s = Sock::Connect(orport.Addr());
    if (kind == 1) s = socksConnect(socksVesper, vesperAddr, "cert=" + cert + ";iat-mode=0");
    if (kind == 2) s = socksConnect(socksBrume, brumeAddr, "unused=1");
    if (s.ok()) s.SendAll(&mode, 1);
    return s;
  }

  // CPU seconds (user + system) of both processes so far.
  double Cpu() const { return cpuOf(bridge->Pid()) + cpuOf(client->Pid()); }
  // Resident KB of both processes.
  double RssKb() const { return rssOf(bridge->Pid()) + rssOf(client->Pid()); }

  static double cpuOf(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
  }
  static double rssOf(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
    }
    return 0;
  }
};

const char* kindName(int kind) {
  return kind == 0 ? "raw" : kind == 1 ? "vesper" : "brume";
}

// Bulk throughput of `streams` tunnels at once, each sending 64 MB.
void BM_Tunnel(benchmark::State& state) {
  int kind = int(state.range(0)), streams = int(state.range(1));
  auto& t = Tunnels::Get();
  std::vector<Sock> socks;
  for (int i = 0; i < streams; ++i) socks.push_back(t.Open(kind, 'S'));
  for (auto& s : socks) {
    if (!s.ok()) {
      state.SkipWithError("tunnel did not open");
      return;
    }
  }
  constexpr uint64_t perStream = 64ull << 20;
  double cpu0 = t.Cpu();
  for (auto _ : state) {
    std::vector<std::thread> th;
    for (auto& s : socks) {
      th.emplace_back([&s] {
        uint8_t hdr[8];
        for (int i = 0; i < 8; ++i) hdr[i] = uint8_t(perStream >> (56 - 8 * i));
        s.SendAll(hdr, 8);
        std::vector<uint8_t> chunk(1 << 16, 0x5a);
        for (uint64_t sent = 0; sent < perStream; sent += chunk.size()) s.SendAll(chunk);
        uint8_t ack;
        s.RecvAll(&ack, 1, 600s);
      });
    }
    for (auto& x : th) x.join();
  }
  double bytes = double(perStream) * streams * double(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["cpu_s_per_GB_both_procs"] = kind == 0 ? 0 : (t.Cpu() - cpu0) / (bytes / 1e9);
  state.SetLabel(kindName(kind));
}
BENCHMARK(BM_Tunnel)
    ->ArgsProduct({{0, 1, 2}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// One byte there and back.
void BM_TunnelPingPong(benchmark::State& state) {
  int kind = int(state.range(0));
  auto& t = Tunnels::Get();
  Sock s = t.Open(kind, 'E');
  if (!s.ok()) {
    state.SkipWithError("tunnel did not open");
    return;
  }
  uint8_t b = 7;
  for (auto _ : state) {
    s.SendAll(&b, 1);
    s.RecvAll(&b, 1, 10s);
  }
  state.SetLabel(kindName(kind));
}
BENCHMARK(BM_TunnelPingPong)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Resident memory of both processes per idle, established tunnel, 1000 open.
void BM_TunnelIdleMemory(benchmark::State& state) {
  int kind = int(state.range(0));
  auto& t = Tunnels::Get();
  for (auto _ : state) {
    double before = t.RssKb();
    std::vector<Sock> socks;
    for (int i = 0; i < 1000; ++i) {
      socks.push_back(t.Open(kind, 'E'));
      uint8_t b = 1;
      socks.back().SendAll(&b, 1);
      socks.back().RecvAll(&b, 1, 10s);
    }
    state.counters["KB_per_conn_both_procs"] = (t.RssKb() - before) / 1000.0;
  }
  state.SetLabel(kindName(kind));
}
BENCHMARK(BM_TunnelIdleMemory)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- handshake rate of one bridge process ----

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/tcp.h"
#include "transports/vesper/factories.h"

namespace {

// As many concurrent clients as cores, each completing full handshakes and
// closing, against the running bridge; the bridge's CPU per handshake is
// read from its process (compare with BM_X25519ScalarMult).
void BM_BridgeHandshakeRate(benchmark::State& state) {
  auto& t = Tunnels::Get();
  int clients = int(state.range(0));
  constexpr int perClient = 200;
  vesperClientFactory cf(NewTransport());
  vp::Args args;
  args.Add("cert", t.cert);
  args.Add("iat-mode", "0");
  std::atomic<int> done{0}, failed{0};
  double cpu0 = Tunnels::cpuOf(t.bridge->Pid());
  for (auto _ : state) {
    std::vector<std::thread> th;
    for (int c = 0; c < clients; ++c) {
      th.emplace_back([&] {
        boost::asio::io_context ctx(1);
        auto fut = boost::asio::co_spawn(
            ctx,
            [&]() -> boost::asio::awaitable<void> {
              for (int i = 0; i < perClient; ++i) {
                auto parsed = cf.ParseArgs(args);
                auto conn = co_await cf.Dial("tcp", t.vesperAddr, vp::net::DirectDialer(), *parsed);
                if (!conn) {
                  failed++;
                  continue;
                }
                (*conn)->Close();
                done++;
              }
            },
            boost::asio::use_future);
        ctx.run();
        fut.get();
      });
    }
    for (auto& x : th) x.join();
  }
  double bridgeCpu = Tunnels::cpuOf(t.bridge->Pid()) - cpu0;
  state.SetItemsProcessed(done.load());
  state.counters["handshakes_per_s"] =
      benchmark::Counter(double(done.load()), benchmark::Counter::kIsRate);
  state.counters["bridge_cpu_us_per_handshake"] = 1e6 * bridgeCpu / std::max(1, done.load());
  state.counters["failed"] = failed.load();
}
BENCHMARK(BM_BridgeHandshakeRate)
    ->Arg(1)
    ->Arg(int(std::max(1u, std::thread::hardware_concurrency())))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
