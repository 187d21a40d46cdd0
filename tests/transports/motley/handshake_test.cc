#include <gtest/gtest.h>

#include "common/csrand/csrand.h"
#include "crypto/sha.h"
#include "test_server.h"
#include "transports/motley/handshake_ticket.h"
#include "transports/motley/handshake_uniformdh.h"

namespace vp::transports::motley {
namespace {

using testing::Bytes;
using testing::Mac16;
using testing::ReplyOptions;
using testing::Text;

// Failure throws because this runs in the fixture's initializer list and returns a value, where a
// fatal gtest assertion cannot be used.
common::uniformdh::PrivateKey NewKey() {
  auto k = common::uniformdh::GenerateKey(common::csrand::Reader());
  if (!k) throw std::runtime_error(k.error().Message());
  return std::move(*k);
}

class MotleyHandshake : public ::testing::Test {
 protected:
  MotleyHandshake() : client_key_(NewKey()), server_key_(NewKey()) {
    for (size_t i = 0; i < k_b_.size(); ++i) k_b_[i] = static_cast<uint8_t>(i * 11);
  }

  DhClientHandshake Client() {
    auto hs = DhClientHandshake::New(k_b_, client_key_);
    EXPECT_TRUE(hs.has_value());
    auto msg = hs->GenerateHandshake();
    EXPECT_TRUE(msg.has_value());
    return std::move(*hs);
  }

  // The seed the server derives for this pair of keys.
  std::array<uint8_t, 32> ServerSeed() {
    // Takes the client's public bytes as a bridge would read them off the wire and combines them
    // with the server's private key. The client gets the same secret from the opposite halves, so
    // equal hashes show that both sides agree.
    common::uniformdh::PublicKey pub;
    EXPECT_TRUE(pub.SetBytes(*client_key_.Bytes()).has_value());
    return crypto::Sha256(*common::uniformdh::Handshake(server_key_, pub));
  }

  testing::Secret k_b_;
  common::uniformdh::PrivateKey client_key_, server_key_;
};

TEST_F(MotleyHandshake, ClientMessageLayout) {
  for (int i = 0; i < 20; ++i) {
    auto hs = *DhClientHandshake::New(k_b_, client_key_);
    auto msg = *hs.GenerateHandshake();
    ASSERT_EQ(msg.size(), 224 + hs.PadLen());
    ASSERT_LE(hs.PadLen(), 1308u);
    const std::span<const uint8_t> m(msg);
    auto x = *client_key_.Bytes();
    EXPECT_TRUE(std::equal(x.begin(), x.end(), msg.begin()));
    const auto mark = Mac16(k_b_, {m.first(192)});
    EXPECT_TRUE(std::equal(mark.begin(), mark.end(), msg.end() - 32));
    // The MAC covers the message and the hour text (tolerating a tick).
    const auto tail = m.last(16);
    bool ok = false;
    for (int off : {0, -1}) {
      auto want = Mac16(k_b_, {m.first(msg.size() - 16), Text(testing::HourText(off))});
      ok |= std::equal(want.begin(), want.end(), tail.begin());
    }
    EXPECT_TRUE(ok);
  }
}

TEST_F(MotleyHandshake, ReplyParsedOneByteAtATime) {
  auto hs = Client();
  Bytes reply = testing::ServerReply(k_b_, server_key_, ReplyOptions{.pad_len = 77});
  const Bytes after = {1, 2, 3};
  Bytes wire = reply;
  wire.insert(wire.end(), after.begin(), after.end());
  // Every prefix short of the last MAC byte asks for more, including those
  // that hold the whole mark but only part of the MAC.
  for (size_t n = 0; n < reply.size(); ++n) {
    auto r = hs.ParseServerHandshake(std::span(wire).first(n));
    ASSERT_TRUE(r.NeedsMore()) << n;
  }
  auto r = hs.ParseServerHandshake(wire);
  ASSERT_TRUE(r.IsDone()) << (r.Failed() ? r.Err().Message() : "needs more");
  EXPECT_EQ(r.Consumed(), reply.size());
  EXPECT_TRUE(std::ranges::equal(r.Value().Bytes(), ServerSeed()));
}

TEST_F(MotleyHandshake, MarkSearchIsBounded) {
  // The largest reply, mark ending at byte 1516, is accepted.
  {
    auto hs = Client();
    Bytes reply = testing::ServerReply(k_b_, server_key_, ReplyOptions{.pad_len = 1308});
    ASSERT_EQ(reply.size(), 1532u);
    auto r = hs.ParseServerHandshake(reply);
    ASSERT_TRUE(r.IsDone());
    EXPECT_EQ(r.Consumed(), 1532u);
  }
  // Without a mark, the parser waits until 1532 bytes are in, then refuses.
  {
    auto hs = Client();
    Bytes noise = testing::ServerReply(k_b_, server_key_, ReplyOptions{.no_mark = true});
    noise.resize(1600, 0);
    // At 1531 bytes any mark would already be complete, but the largest reply still lacks its last
    // MAC byte, so the parser has to wait for one more.
    auto r = hs.ParseServerHandshake(std::span(noise).first(1531));
    EXPECT_TRUE(r.NeedsMore());
    r = hs.ParseServerHandshake(std::span(noise).first(1532));
    ASSERT_TRUE(r.Failed());
    EXPECT_EQ(r.Err(), kErrInvalidHandshake);
  }
}

TEST_F(MotleyHandshake, TicketMessageLayout) {
  Ticket t;
  for (size_t i = 0; i < t.key.size(); ++i) t.key[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < t.ticket.size(); ++i) t.ticket[i] = static_cast<uint8_t>(200 - i);
  auto sc = InitCrypto(t.key);
  ASSERT_TRUE(sc.has_value());
  const auto km = testing::PeerKeyMaterial(t.key);
  const auto mac_key = std::span(km).subspan(80, 32);
  for (size_t pad_len : {size_t{0}, size_t{5}, size_t{1388}}) {
    TicketClientHandshake hs(sc->tx.mac, t, pad_len);
    auto msg = hs.GenerateHandshake();
    ASSERT_TRUE(msg.has_value());
    ASSERT_EQ(msg->size(), 144 + pad_len);
    const std::span<const uint8_t> m(*msg);
    EXPECT_TRUE(std::equal(t.ticket.begin(), t.ticket.end(), msg->begin()));
    const auto mark = Mac16(mac_key, {t.ticket});
    EXPECT_TRUE(std::equal(mark.begin(), mark.end(), msg->end() - 32));
    bool ok = false;
    for (int off : {0, -1}) {
      auto want = Mac16(mac_key, {m.first(msg->size() - 16), Text(testing::HourText(off))});
      ok |= std::equal(want.begin(), want.end(), msg->end() - 16);
    }
    EXPECT_TRUE(ok);
  }
  // The MAC is left reset for the packet layer.
  sc->tx.mac.Update(Text("x"));
  EXPECT_EQ(sc->tx.mac.Final(), crypto::HmacSha256Sum(mac_key, Text("x")));
}

}  // namespace
}  // namespace vp::transports::motley
