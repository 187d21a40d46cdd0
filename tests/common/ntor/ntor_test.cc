#include "common/ntor/ntor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/format.h"
#include "crypto/hmac.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "internal/x25519ell2/x25519ell2.h"

namespace vp::common::ntor {
namespace {

// A view without a copy, so the characters must outlive the span.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

NodeId RandomNodeId() {
  NodeId id;
  crypto::RandomBytes(id.bytes);
  return id;
}

struct Parties {
  Keypair client = *NewKeypair(KeyEncoding::kElligator);
  Keypair server = *NewKeypair(KeyEncoding::kElligator);
  Keypair identity = *NewKeypair(KeyEncoding::kPlain);
  NodeId id = RandomNodeId();
};

TEST(Ntor, NewKeypairCarriesRepresentativeOnlyWithElligator) {
  for (int i = 0; i < 16; ++i) {
    auto kp = NewKeypair(KeyEncoding::kElligator);
    ASSERT_TRUE(kp);
    ASSERT_TRUE(kp->HasElligator());
    EXPECT_EQ(kp->Representative()->ToPublic(), kp->Public());
    // The dirty key behaves as the ordinary key under X25519.
    std::array<uint8_t, 32> peer, a, b;
    crypto::RandomBytes(peer);
    ASSERT_TRUE(crypto::ScalarMult(a, peer, kp->Public().bytes));
    ASSERT_TRUE(crypto::ScalarMult(b, peer, crypto::ScalarBaseMult(kp->Private().Bytes())));
    EXPECT_EQ(a, b);
  }
  auto plain = NewKeypair(KeyEncoding::kPlain);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->HasElligator());
  EXPECT_FALSE(plain->Representative().has_value());
  EXPECT_EQ(plain->Public().bytes, crypto::ScalarBaseMult(plain->Private().Bytes()));
}

// The server's ephemeral key reaches the client as a representative and the
// client's reaches the server the same way, as on the wire.
TEST(Ntor, ClientAndServerAgree) {
  for (int i = 0; i < 8; ++i) {
    Parties p;
    // Both public keys are decoded from their representatives and not taken from the pairs, so the
    // decoding is tested along with the handshake.
    const PublicKey x = p.client.Representative()->ToPublic();
    const PublicKey y = p.server.Representative()->ToPublic();
    const auto s = ServerHandshake(x, p.server, p.identity, p.id);
    const auto c = ClientHandshake(p.client, y, p.identity.Public(), p.id);
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.key_seed, s.key_seed);
    EXPECT_EQ(c.auth, s.auth);
    // The received authenticator is passed as raw bytes, the form it has on arrival.
    EXPECT_TRUE(CompareAuth(c.auth, s.auth.bytes));
  }
}

// The seed and authenticator over the exact transcript:
// secret_input = EXP(Y,x) | EXP(B,x) | B | B | X | Y | PROTOID | ID.
TEST(Ntor, TranscriptLayout) {
  Parties p;
  const auto& identity_pub = p.identity.Public().bytes;
  const auto& client_pub = p.client.Public().bytes;
  const auto& server_pub = p.server.Public().bytes;
  std::array<uint8_t, 32> e1, e2;
  ASSERT_TRUE(crypto::ScalarMult(e1, p.client.Private().Bytes(), server_pub));
  ASSERT_TRUE(crypto::ScalarMult(e2, p.client.Private().Bytes(), identity_pub));
  auto suffix_with = [&](int copies_of_b) {
    std::vector<uint8_t> s;
    for (int i = 0; i < copies_of_b; ++i)
      s.insert(s.end(), identity_pub.begin(), identity_pub.end());
    s.insert(s.end(), client_pub.begin(), client_pub.end());
    s.insert(s.end(), server_pub.begin(), server_pub.end());
    s.insert(s.end(), kProtoId.begin(), kProtoId.end());
    s.insert(s.end(), p.id.bytes.begin(), p.id.bytes.end());
    return s;
  };
  const std::vector<uint8_t> suffix = suffix_with(2);
  ASSERT_EQ(suffix.size(), 172u);
  std::vector<uint8_t> secret_input(e1.begin(), e1.end());
  secret_input.insert(secret_input.end(), e2.begin(), e2.end());
  secret_input.insert(secret_input.end(), suffix.begin(), suffix.end());
  const auto seed = crypto::HmacSha256Sum(AsBytes(kTKey), secret_input);
  const auto verify = crypto::HmacSha256Sum(AsBytes(kTVerify), secret_input);
  std::vector<uint8_t> auth_input(verify.begin(), verify.end());
  auth_input.insert(auth_input.end(), suffix.begin(), suffix.end());
  auth_input.insert(auth_input.end(), {'S', 'e', 'r', 'v', 'e', 'r'});
  ASSERT_EQ(auth_input.size(), 210u);
  const auto auth = crypto::HmacSha256Sum(AsBytes(kTMac), auth_input);

  const auto c = ClientHandshake(p.client, p.server.Public(), p.identity.Public(), p.id);
  const auto s = ServerHandshake(p.client.Public(), p.server, p.identity, p.id);
  EXPECT_TRUE(std::ranges::equal(c.key_seed.Bytes(), seed));
  EXPECT_EQ(c.auth.bytes, auth);
  EXPECT_TRUE(std::ranges::equal(s.key_seed.Bytes(), seed));
  EXPECT_EQ(s.auth.bytes, auth);

  // Writing B once gives another seed.
  const std::vector<uint8_t> once = suffix_with(1);
  std::vector<uint8_t> wrong(e1.begin(), e1.end());
  wrong.insert(wrong.end(), e2.begin(), e2.end());
  wrong.insert(wrong.end(), once.begin(), once.end());
  EXPECT_NE(crypto::HmacSha256Sum(AsBytes(kTKey), wrong), seed);

  EXPECT_EQ(kTMac, "ntor-curve25519-sha256-1:mac");
  EXPECT_EQ(kTKey, "ntor-curve25519-sha256-1:key_extract");
  EXPECT_EQ(kTVerify, "ntor-curve25519-sha256-1:key_verify");
  EXPECT_EQ(kMExpand, "ntor-curve25519-sha256-1:key_expand");
}

// A client that holds the wrong identity key, node id or server key derives
// other values, and the server's Auth does not verify.
TEST(Ntor, MismatchedInputsFail) {
  Parties p;
  const auto s = ServerHandshake(p.client.Public(), p.server, p.identity, p.id);
  ASSERT_TRUE(s.ok);
  NodeId other_id = p.id;
  other_id.bytes[19] ^= 1;
  const Keypair other_identity = *NewKeypair(KeyEncoding::kPlain);
  const Keypair other_server = *NewKeypair(KeyEncoding::kElligator);
  const HandshakeResult clients[] = {
      ClientHandshake(p.client, p.server.Public(), other_identity.Public(), p.id),
      ClientHandshake(p.client, p.server.Public(), p.identity.Public(), other_id),
      ClientHandshake(p.client, other_server.Public(), p.identity.Public(), p.id),
  };
  for (const auto& c : clients) {
    EXPECT_TRUE(c.ok);
    EXPECT_NE(c.key_seed, s.key_seed);
    EXPECT_FALSE(CompareAuth(c.auth, s.auth.bytes));
  }
  // CompareAuth wants exactly the 32 bytes.
  EXPECT_FALSE(CompareAuth(s.auth, std::span<const uint8_t>(s.auth.bytes).first(31)));
  Auth flipped = s.auth;
  flipped.bytes[31] ^= 0x80;
  EXPECT_FALSE(CompareAuth(s.auth, flipped.bytes));
}

// Low-order client keys, among them the zero key that the all-zero
// representative stands for, make the exchange fail on both sides.
TEST(Ntor, LowOrderKeysFail) {
  using namespace internal::x25519ell2;
  Parties p;
  std::vector<PublicKey> bad;
  bad.push_back(Representative{}.ToPublic());
  EXPECT_EQ(bad.back(), PublicKey{});
  // u = (1 + y) / (1 - y) of the points [i]T of order 2, 4 and 8.
  for (int i = 1; i < 8; ++i) {
    const Fe y = SelectLowOrderPoint(LowOrderPointY(), FeOneValue(), uint8_t(i + 2));
    PublicKey k;
    k.bytes = FeToBytes(FeMul(FeAdd(FeOneValue(), y), FeInvert(FeSub(FeOneValue(), y))));
    bad.push_back(k);
  }
  // Each key is tried wherever a peer's key enters: as X at the server, and as Y and then B at the
  // client. A clamped scalar is a multiple of 8, so the product with such a key is always zero.
  for (const auto& key : bad) {
    SCOPED_TRACE(key.Hex());
    EXPECT_FALSE(ServerHandshake(key, p.server, p.identity, p.id).ok);
    EXPECT_FALSE(ClientHandshake(p.client, key, p.identity.Public(), p.id).ok);
    EXPECT_FALSE(ClientHandshake(p.client, p.server.Public(), key, p.id).ok);
  }
}

// HKDF-SHA256 (RFC 5869) with salt kTKey and info kMExpand, checked block by
// block with HMAC: PRK = HMAC(salt, IKM), T(n) = HMAC(PRK, T(n-1) | info | n).
TEST(Ntor, KdfLayout) {
  KeySeed seed;
  crypto::RandomBytes(seed.Bytes());
  const auto prk = crypto::HmacSha256Sum(AsBytes(kTKey), seed.Bytes());
  std::vector<uint8_t> expected, t;
  for (uint8_t n = 1; n <= 5; ++n) {
    std::vector<uint8_t> msg = t;
    msg.insert(msg.end(), kMExpand.begin(), kMExpand.end());
    msg.push_back(n);
    const auto block = crypto::HmacSha256Sum(prk, msg);
    t.assign(block.begin(), block.end());
    expected.insert(expected.end(), block.begin(), block.end());
  }
  const auto okm = Kdf(seed, 144);
  ASSERT_EQ(okm.size(), 144u);
  EXPECT_TRUE(std::equal(okm.begin(), okm.end(), expected.begin()));
  // Deterministic; a shorter request is a prefix of a longer one.
  EXPECT_EQ(Kdf(seed, 144), okm);
  const auto shorter = Kdf(seed, 40);
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), okm.begin()));
  EXPECT_EQ(Kdf(seed, 8160).size(), 8160u);
  EXPECT_TRUE(Kdf(seed, 0).empty());
}

TEST(NtorDeathTest, KdfBeyondHkdfLimitStops) {
  // This style starts the test binary afresh for the child instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KeySeed seed;
  // One byte past the limit ends the process; no short or empty result is returned.
  EXPECT_DEATH(Kdf(seed, 8161), "BUG: Failed HKDF: ");
}

TEST(Ntor, HexParsing) {
  struct Case {
    std::string text;
    std::string error;  // empty: success
  };
  const std::string id40(40, 'a');
  const Case node_cases[] = {
      {id40, ""},
      {std::string(40, 'A'), ""},
      {std::string(38, '0'), "ntor: Invalid NodeId length: 19"},
      {std::string(42, '0'), "ntor: Invalid NodeId length: 21"},
      {std::string(39, '0'), "hex: odd length hex string"},
      {std::string(38, '0') + "0g", "hex: invalid byte: U+0067 'g'"},
      {"", "ntor: Invalid NodeId length: 0"},
  };
  for (const auto& c : node_cases) {
    auto r = NodeIdFromHex(c.text);
    SCOPED_TRACE(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Hex(), std::string(40, 'a'));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  EXPECT_EQ(Sprintf("%T", NodeIdFromHex(std::string(38, '0')).error()), "ntor.NodeIdLengthError");

  auto pub = PublicKeyFromHex(std::string(62, 'f'));
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().Message(), "ntor: Invalid Curve25519 public key length: 31");
  auto priv = KeypairFromHex(std::string(66, '1'));
  ASSERT_FALSE(priv);
  EXPECT_EQ(priv.error().Message(), "ntor: Invalid Curve25519 private key length: 33");
  EXPECT_EQ(KeypairFromHex("zz").error().Message(), "hex: invalid byte: U+007A 'z'");

  EXPECT_EQ(NewNodeId(std::vector<uint8_t>(19)).error().Message(),
            "ntor: Invalid NodeId length: 19");
  EXPECT_EQ(NewPublicKey(std::vector<uint8_t>(33)).error().Message(),
            "ntor: Invalid Curve25519 public key length: 33");
  EXPECT_TRUE(NewNodeId(std::vector<uint8_t>(20)));

  // A stored identity round-trips through hex, without a representative.
  const Keypair kp = *NewKeypair(KeyEncoding::kElligator);
  auto loaded = KeypairFromHex(kp.Private().Hex());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->HasElligator());
  EXPECT_EQ(loaded->Private(), kp.Private());
  EXPECT_EQ(loaded->Public().bytes, crypto::ScalarBaseMult(kp.Private().Bytes()));
  auto pub_back = PublicKeyFromHex(loaded->Public().Hex());
  ASSERT_TRUE(pub_back);
  EXPECT_EQ(*pub_back, loaded->Public());
}

}  // namespace
}  // namespace vp::common::ntor
