// What a process leaves behind of its keys: the built program runs full
// vesper and motley connections under an allocator that records every block
// freed (with what it held when it was freed) and every block still
// allocated when the process ends; the test, which knows the keys from the
// other end of each connection, searches all of them.
//
// vesper: the bridge runs under the recorder; the test is the client, with
// the handshake and framing code of the library, so it knows KEY_SEED and
// the 144 bytes of session keys; the identity key is in the state file.
// motley: the client runs under the recorder against the tests' own motley
// bridge, which knows the session seed and keys; the password is the
// bridge's shared secret, and one connection opens with a session ticket.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/ntor/ntor.h"
#include "core/base32.h"
#include "core/byte_queue.h"
#include "core/hex.h"
#include "crypto/random.h"
#include "net/address.h"
#include "net/dialer.h"
#include "net/read_until.h"
#include "support/bytes.h"
#include "support/loopback.h"
#include "support/pt.h"
#include "support/run.h"
#include "transports/motley/test_server.h"
#include "transports/vesper/handshake_ntor.h"
#include "transports/vesper/packet.h"
#include "transports/vesper/statefile.h"

namespace vp::secrets_test {
namespace {

namespace asio = boost::asio;
namespace ntor = common::ntor;
namespace vesper = transports::vesper;
using namespace boost::asio::experimental::awaitable_operators;
using namespace vp::testing;
using Bytes = std::vector<uint8_t>;
using transports::motley::testing::Hello;

constexpr int kConnections = 6;

struct Needle {
  std::string name;
  Bytes bytes;
};

Bytes Of(std::span<const uint8_t> b) {
  return Bytes(b.begin(), b.end());
}
// The records the allocator wrote: each needle's hits among freed blocks
// and among blocks live at exit, as "name: N freed, M live".
std::vector<std::string> Search(const std::string& path, const std::vector<Needle>& needles,
                                size_t* blocks_seen) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  std::vector<size_t> freed(needles.size()), live(needles.size());
  size_t blocks = 0;
  for (size_t at = 0; at + 16 <= data.size();) {
    uint64_t kind, size;
    std::memcpy(&kind, data.data() + at, 8);
    std::memcpy(&size, data.data() + at + 8, 8);
    at += 16;
    if (at + size > data.size()) break;
    const std::string_view block(data.data() + at, size);
    at += size;
    ++blocks;
    for (size_t i = 0; i < needles.size(); ++i) {
      const std::string_view n(reinterpret_cast<const char*>(needles[i].bytes.data()),
                               needles[i].bytes.size());
      for (size_t pos = block.find(n); pos != std::string_view::npos;
           pos = block.find(n, pos + 1)) {
        ++(kind == 'F' ? freed : live)[i];
      }
    }
  }
  *blocks_seen = blocks;
  std::vector<std::string> found;
  for (size_t i = 0; i < needles.size(); ++i) {
    if (freed[i] + live[i] == 0) continue;
    found.push_back(needles[i].name + ": " + std::to_string(freed[i]) + " freed, " +
                    std::to_string(live[i]) + " live");
  }
  return found;
}

SpawnOptions Recorded(const ScratchDir& dir, const std::string& file) {
  SpawnOptions o;
  o.env = {{"LD_PRELOAD", VP_FREED_BLOCK_RECORDER}, {"VP_FREED_BLOCKS_FILE", dir.Join(file)}};
  return o;
}

// One vesper connection as a client: the handshake, one data packet each
// way (the bridge's ORPort echoes), then the keys it used.
void VesperConnection(const std::string& addr, const vesper::ServerState& bridge,
                      std::vector<Needle>& needles, int n) {
  Sock s = Sock::Connect(addr);
  ASSERT_TRUE(s.Ok());
  auto key = ntor::NewKeypair(ntor::KeyEncoding::kElligator);
  ASSERT_TRUE(key.has_value());
  vesper::ClientHandshake hs(bridge.node_id, bridge.identity_key.Public(), std::move(*key));
  auto hello = hs.GenerateHandshake();
  ASSERT_TRUE(hello.has_value());
  ASSERT_TRUE(s.Send(*hello));

  ByteQueue received;
  std::optional<Bytes> seed;
  uint8_t buf[16384];
  while (!seed) {
    const ssize_t got = s.RecvSome(buf, 5s);
    ASSERT_GT(got, 0);
    received.Append(std::span<const uint8_t>(buf, static_cast<size_t>(got)));
    auto r = hs.ParseServerHandshake(received.Data());
    ASSERT_FALSE(r.Failed()) << r.Err().Message();
    if (r.IsDone()) {
      seed = Of(r.Value().Bytes());
      received.Consume(r.Consumed());
    }
  }
  ntor::KeySeed key_seed;
  std::copy(seed->begin(), seed->end(), key_seed.Bytes().begin());
  const auto okm_kept = ntor::Kdf(key_seed, 144);
  const Bytes okm(okm_kept.data(), okm_kept.data() + okm_kept.size());
  const std::span<const uint8_t> k(okm);

  vesper::framing::Encoder enc(k.first(72));
  vesper::framing::Decoder dec(k.subspan(72, 72));
  const std::string text = "hello bridge " + std::to_string(n);
  std::vector<uint8_t> frame;
  ASSERT_TRUE(vesper::MakePacket(enc, frame, vesper::kPacketTypePayload, BytesOf(text), 0));
  ASSERT_TRUE(s.Send(frame));
  std::string echoed;
  std::vector<uint8_t> payload(vesper::framing::kMaximumFramePayloadLength);
  for (int reads = 0; echoed.size() < text.size() && reads < 100;) {
    auto r = dec.Decode(payload, received);
    ASSERT_FALSE(r.Failed()) << r.Err().Message();
    if (r.IsDone()) {
      auto p = vesper::ParsePacket(std::span<const uint8_t>(payload).first(r.Value()));
      ASSERT_TRUE(p.has_value());
      if (p->type == vesper::kPacketTypePayload)
        echoed.append(p->payload.begin(), p->payload.end());
      continue;
    }
    const ssize_t got = s.RecvSome(buf, 5s);
    ASSERT_GT(got, 0);
    ++reads;
    received.Append(std::span<const uint8_t>(buf, static_cast<size_t>(got)));
  }
  EXPECT_EQ(echoed, text);

  const std::string c = " of connection " + std::to_string(n);
  needles.push_back({"KEY_SEED" + c, *seed});
  // Each direction: box key (32), nonce prefix (16), length-mask seed (24).
  for (int dir = 0; dir < 2; ++dir) {
    const auto d = k.subspan(72 * static_cast<size_t>(dir), 72);
    const std::string which = dir == 0 ? " (client to bridge)" : " (bridge to client)";
    needles.push_back({"box key" + which + c, Of(d.first(32))});
    needles.push_back({"nonce prefix" + which + c, Of(d.subspan(32, 16))});
    needles.push_back({"length-mask seed" + which + c, Of(d.subspan(48, 24))});
  }
}

TEST(SecretResidue, VesperBridgeKeepsNoKeysInFreedOrLeftoverHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own allocator replaces the recording one";
#endif
  ScratchDir dir;
  EchoService orport;
  SpawnOptions o = Recorded(dir, "bridge.blocks");
  o.env.insert({{"TOR_PT_SERVER_TRANSPORTS", "vesper"},
                {"TOR_PT_SERVER_BINDADDR", "vesper-127.0.0.1:0"},
                {"TOR_PT_ORPORT", orport.Addr()}});
  auto bridge = StartPtWith(dir, "bridge", std::move(o), "SMETHODS DONE\n");
  const std::string addr = bridge.AddrOf("SMETHOD", "vesper");
  ASSERT_FALSE(addr.empty()) << bridge.proc->Describe();

  // The identity, as the bridge keeps it.
  auto state = vesper::ServerStateFromArgs(bridge.state_dir, Args{});
  ASSERT_TRUE(state.has_value()) << state.error().Message();
  std::vector<Needle> needles = {
      {"identity key", Of(state->identity_key.Private().Bytes())},
      {"identity key (hex)", BytesOf(HexEncode(state->identity_key.Private().Bytes()))},
  };
  for (int i = 0; i < kConnections; ++i) VesperConnection(addr, *state, needles, i);
  ASSERT_TRUE(
      PollUntil([&] { return CountIn(bridge.Log(), "closed connection") >= kConnections; }, 10s))
      << bridge.Log();

  bridge.proc->CloseStdin();
  EXPECT_EQ(bridge.proc->Wait(10s), 0) << bridge.proc->Describe();
  size_t blocks = 0;
  const auto found = Search(dir.Join("bridge.blocks"), needles, &blocks);
  EXPECT_GT(blocks, 1000u) << "the recorder saw too little to go by";
  std::string list;
  for (const auto& f : found) list += "\n  " + f;
  EXPECT_TRUE(found.empty()) << "found in " << blocks << " blocks:" << list;
  GTEST_LOG_(INFO) << "searched " << blocks << " blocks for " << needles.size() << " keys";
}

TEST(SecretResidue, MotleyClientKeepsNoKeysInFreedOrLeftoverHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own allocator replaces the recording one";
#endif
  ScratchDir dir;
  SpawnOptions o = Recorded(dir, "client.blocks");
  o.env.insert({"TOR_PT_CLIENT_TRANSPORTS", "motley"});
  auto client = StartPtWith(dir, "client", std::move(o), "CMETHODS DONE\n");
  const std::string socks = client.AddrOf("CMETHOD", "motley");
  ASSERT_FALSE(socks.empty()) << client.proc->Describe();

  transports::motley::testing::Secret k_b;
  crypto::RandomBytes(k_b);
  const std::string args = "password=" + Base32Encode(k_b);
  std::vector<Needle> needles = {{"password", Of(k_b)}};

  RunCo([&]() -> asio::awaitable<void> {
    transports::motley::testing::TestServer server(co_await asio::this_coro::executor, k_b);
    for (int i = 0; i < kConnections; ++i) {
      auto [c, s] = co_await (SocksDial(socks, server.Addr(), args) && server.AcceptAndReply());
      CO_ASSERT(c.has_value() && s.has_value());
      const std::string text = "hello bridge " + std::to_string(i);
      CO_ASSERT((co_await (*c)->Write(BytesOf(text))).has_value());
      auto got = co_await (*s)->ReadData(text.size());
      CO_ASSERT(got.has_value());
      EXPECT_EQ(std::string(got->begin(), got->end()), text);
      // The first bridge hands out a session ticket, which the next
      // connection opens with: its key is that session's seed.
      Bytes wire = i == 0 ? (*s)->IssueTicket() : Bytes{};
      const Bytes data = (*s)->Codec().Data(BytesOf("hello client"), 5);
      wire.insert(wire.end(), data.begin(), data.end());
      CO_ASSERT((co_await (*s)->Send(wire)).has_value());
      Bytes echoed(12);
      CO_ASSERT((co_await net::ReadFull(**c, echoed)).has_value());

      const Bytes& seed = (*s)->Seed();
      const auto km = transports::motley::testing::PeerKeyMaterial(seed);
      const std::span<const uint8_t> k(km);
      const std::string n = " of connection " + std::to_string(i);
      needles.push_back(
          {((*s)->ClientHello().kind == Hello::kTicket ? "ticket key" : "session seed") + n, seed});
      needles.push_back({"AES key (client to bridge)" + n, Of(k.subspan(0, 32))});
      needles.push_back({"AES key (bridge to client)" + n, Of(k.subspan(40, 32))});
      needles.push_back({"MAC key (client to bridge)" + n, Of(k.subspan(80, 32))});
      needles.push_back({"MAC key (bridge to client)" + n, Of(k.subspan(112, 32))});
      (*c)->Close();
      (*s)->Conn()->Close();
    }
  }());
  ASSERT_TRUE(
      PollUntil([&] { return CountIn(client.Log(), "closed connection") >= kConnections; }, 10s))
      << client.Log();

  client.proc->CloseStdin();
  EXPECT_EQ(client.proc->Wait(10s), 0) << client.proc->Describe();
  size_t blocks = 0;
  const auto found = Search(dir.Join("client.blocks"), needles, &blocks);
  EXPECT_GT(blocks, 1000u) << "the recorder saw too little to go by";
  std::string list;
  for (const auto& f : found) list += "\n  " + f;
  EXPECT_TRUE(found.empty()) << "found in " << blocks << " blocks:" << list;
  GTEST_LOG_(INFO) << "searched " << blocks << " blocks for " << needles.size() << " keys";
}

}  // namespace
}  // namespace vp::secrets_test
