/*
 * Holds the crypto primitives to published vectors where the tests have them (X25519, SHA-2, HMAC,
 * HKDF, AES-CTR), and elsewhere to a second route to the same answer: the raw libsodium key stream
 * for the secretbox, the plain box for the prefix-keyed one, and number theory or a plain modulus
 * for modular powers. Expected bytes are written in hex, and Unhex, Arr and Vec bring both sides
 * to types that compare. Objects with state are also fed in pieces, since a result must not depend
 * on how the input was cut.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "crypto/aes_ctr.h"
#include "crypto/ct.h"
#include "crypto/hkdf.h"
#include "crypto/hmac.h"
#include "crypto/modexp.h"
#include "crypto/random.h"
#include "crypto/secretbox.h"
#include "crypto/sha.h"
#include "crypto/x25519.h"
#include "support/bytes.h"

namespace vp::crypto {
namespace {

using vp::testing::BytesOf;
using vp::testing::Iota;
using vp::testing::Repeat;
using vp::testing::Unhex;

// Decodes hex into the fixed-size array a primitive takes. The length check has to come before the
// copy, which reads N bytes from v whatever its size; a vector typed too short or too long throws
// and so fails its test.
template <size_t N>
std::array<uint8_t, N> Arr(std::string_view hex) {
  auto v = Unhex(hex);
  if (v.size() != N) throw std::invalid_argument("wrong vector length");
  std::array<uint8_t, N> a;
  std::memcpy(a.data(), v.data(), N);
  return a;
}

// Copies a byte array into a vector, so that it compares with what Unhex returns.
template <typename A>
std::vector<uint8_t> Vec(const A& a) {
  return std::vector<uint8_t>(a.begin(), a.end());
}

// RFC 7748 section 5.2, first vector.
TEST(CryptoX25519, Rfc7748ScalarMult) {
  auto k = Arr<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  auto u = Arr<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  X25519Bytes out;
  ASSERT_TRUE(ScalarMult(out, k, u));
  EXPECT_EQ(Vec(out), Unhex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));
}

// RFC 7748 section 5.2, the iterated test: k = u = 9, then k, u = X25519(k, u), k.
TEST(CryptoX25519, Rfc7748Iterated) {
  // X25519 reads its numbers little-endian, so a 9 in byte 0 followed by zeros is the value 9, the
  // curve's base point.
  X25519Bytes k{9}, u{9};
  for (int i = 1; i <= 1000; ++i) {
    X25519Bytes r;
    ASSERT_TRUE(ScalarMult(r, k, u));
    // The old k must reach u before r replaces it; in the other order both would hold r and the
    // chain would leave the RFC's sequence.
    u = k;
    k = r;
    // The value after one round is checked as well as the one after 1000, so a fault in the
    // multiplication shows apart from one in the chaining.
    if (i == 1) {
      EXPECT_EQ(Vec(k), Unhex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(Vec(k), Unhex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

// RFC 7748 section 6.1.
TEST(CryptoX25519, Rfc7748DiffieHellman) {
  auto a = Arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto b = Arr<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto pa = ScalarBaseMult(a);
  auto pb = ScalarBaseMult(b);
  EXPECT_EQ(Vec(pa), Unhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(Vec(pb), Unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  X25519Bytes k1, k2;
  ASSERT_TRUE(ScalarMult(k1, a, pb));
  ASSERT_TRUE(ScalarMult(k2, b, pa));
  EXPECT_EQ(Vec(k1), Unhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
  // a times B's public value equals b times A's, so both sides hold one secret.
  EXPECT_EQ(k1, k2);
}

TEST(CryptoX25519, ZeroPointFails) {
  auto a = Arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  X25519Bytes zero{}, out;
  // The buffer starts as 0xff bytes so that the zeros found below must have been written by
  // ScalarMult. A point with u = 0 gives an all-zero secret for any scalar, which is why the call
  // reports failure.
  out.fill(0xff);
  EXPECT_FALSE(ScalarMult(out, a, zero));
  EXPECT_TRUE(ConstantTimeIsZero(out));
}

// FIPS 180-2 appendix examples ("abc") and the empty message.
TEST(CryptoSha, KnownAnswers) {
  EXPECT_EQ(Vec(Sha256(BytesOf("abc"))),
            Unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(Vec(Sha256({})),
            Unhex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_EQ(Vec(Sha512(BytesOf("abc"))),
            Unhex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                  "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));
  // The same message in two updates must hash like the single call, and after Final a Reset must
  // leave the object ready for a new message with nothing of the old one in it.
  Sha256Hasher h;
  h.Update(BytesOf("a"));
  h.Update(BytesOf("bc"));
  EXPECT_EQ(h.Final(), Sha256(BytesOf("abc")));
  h.Reset();
  h.Update(BytesOf("abc"));
  EXPECT_EQ(h.Final(), Sha256(BytesOf("abc")));
}

// RFC 4231 section 4, test cases 1-7 (case 5 compares the 128-bit truncation).
TEST(CryptoHmac, Rfc4231) {
  struct Case {
    std::vector<uint8_t> key, data;
    const char* mac;
  };
  const Case cases[] = {
      {Repeat(0x0b, 20), BytesOf("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {BytesOf("Jefe"), BytesOf("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Repeat(0xaa, 20), Repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Iota(0x01, 25), Repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Repeat(0x0c, 20), BytesOf("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {Repeat(0xaa, 131), BytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Repeat(0xaa, 131),
       BytesOf("This is a test using a larger than block-size key and a larger than block-size "
               "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    auto want = Unhex(c.mac);
    auto got = HmacSha256Sum(c.key, c.data);
    // The length of the expected value decides how much is compared: the 32 hex digits of case 5
    // cover the first 16 bytes, the 64 digits of the others cover all 32.
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + want.size()), want) << c.mac;

    // Streaming in two pieces, then again after Reset on the same object.
    HmacSha256 h(c.key);
    for (int round = 0; round < 2; ++round) {
      size_t half = c.data.size() / 2;
      h.Update(std::span(c.data).first(half));
      h.Update(std::span(c.data).subspan(half));
      auto s = h.Final();
      EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.begin() + want.size()), want) << c.mac;
      // Makes the second round start afresh. Without it the same data would be absorbed after a
      // finished computation and the second comparison would not test a new message.
      h.Reset();
    }
    // Sum resets first, whatever was absorbed before.
    h.Update(BytesOf("garbage"));
    EXPECT_EQ(h.Sum(c.data), got);
  }
}

// RFC 5869 appendix A, test cases 1-3, and Expand alone from each PRK.
TEST(CryptoHkdf, Rfc5869) {
  struct Case {
    std::vector<uint8_t> ikm, salt, info;
    const char* prk;
    const char* okm;
  };
  const Case cases[] = {
      {Repeat(0x0b, 22), Iota(0x00, 13), Iota(0xf0, 10),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Iota(0x00, 80), Iota(0x60, 80), Iota(0xb0, 80),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Repeat(0x0b, 22),
       {},
       {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto want = Unhex(c.okm);
    // The output size follows the expected text: 42, 82 and 42 bytes. None is a multiple of the
    // 32-byte hash, so the last block is cut short; 82 takes two whole blocks and 18 bytes of a
    // third.
    std::vector<uint8_t> out(want.size());
    ASSERT_TRUE(HkdfSha256(out, c.ikm, c.salt, c.info).has_value());
    EXPECT_EQ(out, want) << c.okm;
    std::vector<uint8_t> out2(want.size());
    // Starting from the RFC's own PRK leaves the extract step out, so a failure here points at the
    // expansion alone.
    ASSERT_TRUE(HkdfSha256Expand(out2, Unhex(c.prk), c.info).has_value());
    EXPECT_EQ(out2, want) << c.okm;
  }
}

TEST(CryptoHkdf, LengthLimit) {
  // HKDF numbers its output blocks with a single byte starting at 1, so the standard allows 255
  // blocks of 32 bytes, 8160 in all. The buffer is one byte over the limit: the whole of it must
  // be refused and all but the last byte accepted.
  std::vector<uint8_t> prk(32, 1), out(kHkdfSha256MaxOutput + 1);
  EXPECT_FALSE(HkdfSha256Expand(out, prk, {}).has_value());
  EXPECT_TRUE(HkdfSha256Expand(std::span(out).first(kHkdfSha256MaxOutput), prk, {}).has_value());
}

// NIST SP 800-38A appendix F.5.1 (CTR-AES128.Encrypt) and F.5.5 (CTR-AES256.Encrypt).
TEST(CryptoAesCtr, Sp80038a) {
  const auto plain = Unhex(
      "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
  // This is the first counter block, and it ends in fe ff. Adding one for the second block gives
  // ff 00, so the vectors also check that the carry moves into the next byte.
  const auto iv = Arr<16>("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  struct Case {
    const char* key;
    const char* cipher;
  };
  const Case cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "874d6191b620e3261bef6864990db6ce 9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab 1e031dda2fbe03d1792170a0f3009cee"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "601ec313775789a5b7a7f504bbf3d228 f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988d dfc9c58db67aada613c2dd08457941a6"},
  };
  for (const auto& c : cases) {
    auto want = Unhex(c.cipher);
    // One call.
    AesCtr whole(Unhex(c.key), iv);
    std::vector<uint8_t> out(plain.size());
    whole.XorKeyStream(plain, out);
    EXPECT_EQ(out, want) << c.key;
    // Uneven pieces, in place: the stream position carries across calls.
    AesCtr pieces(Unhex(c.key), iv);
    std::vector<uint8_t> buf = plain;
    // The sizes add up to 64, the whole message, and their edges fall at 1, 8, 21, 21, 37, 40 and
    // 64. The pieces of 13, 16 and 24 bytes each cross a 16-byte block edge, and the empty piece
    // must not move the stream.
    size_t sizes[] = {1, 7, 13, 0, 16, 3, 24};
    size_t off = 0;
    for (size_t n : sizes) {
      pieces.XorKeyStream(std::span(buf).subspan(off, n));
      off += n;
    }
    // Guards the list above: if an edit made the sizes cover less than the message, the tail would
    // still be plain text.
    ASSERT_EQ(off, buf.size());
    EXPECT_EQ(buf, want) << c.key;
    // Decryption is the same operation.
    AesCtr back(Unhex(c.key), iv);
    // A new object is needed because the key stream has to start again from the first counter
    // block; the used one stands 64 bytes further on.
    back.XorKeyStream(buf);
    EXPECT_EQ(buf, plain);
  }
}

TEST(CryptoSecretbox, LayoutRoundTripAndTamper) {
  SecretboxKey key;
  SecretboxNonce nonce;
  RandomBytes(key);
  RandomBytes(nonce);
  std::vector<uint8_t> msg(1448);
  RandomBytes(msg);

  std::vector<uint8_t> box(msg.size() + kSecretboxOverhead);
  SecretboxSeal(box, msg, nonce, key);

  // Tag first: the bytes after the tag are the message XOR the XSalsa20 key
  // stream past its first 32 bytes (which key Poly1305).
  std::vector<uint8_t> stream(32 + msg.size());
  crypto_stream_xsalsa20(stream.data(), stream.size(), nonce.data(), key.data());
  for (size_t i = 0; i < msg.size(); ++i) {
    // Message byte 0 meets stream byte 32, so the first 32 message bytes use up the rest of the
    // first 64-byte block and byte 32 opens the second.
    ASSERT_EQ(box[kSecretboxOverhead + i], msg[i] ^ stream[32 + i]) << i;
  }

  std::vector<uint8_t> out(msg.size());
  ASSERT_TRUE(SecretboxOpen(out, box, nonce, key));
  EXPECT_EQ(out, msg);

  // Any flipped bit, in the tag or the body, and a wrong nonce, fail.
  for (size_t pos : {size_t{0}, size_t{15}, size_t{16}, box.size() - 1}) {
    auto bad = box;
    bad[pos] ^= 0x01;
    EXPECT_FALSE(SecretboxOpen(out, bad, nonce, key)) << pos;
    // On the first pass out still holds the message opened above, so zeros here mean that a failed
    // Open wipes its output.
    EXPECT_TRUE(ConstantTimeIsZero(out));
  }
  auto nonce2 = nonce;
  // XSalsa20 takes the last 8 of the 24 nonce bytes separately from the first 16, so this flips a
  // bit in that last part.
  nonce2[23] ^= 0x80;
  EXPECT_FALSE(SecretboxOpen(out, box, nonce2, key));

  // In place, message at box + overhead; an empty message is a bare tag.
  std::vector<uint8_t> inplace(kSecretboxOverhead + msg.size());
  std::memcpy(inplace.data() + kSecretboxOverhead, msg.data(), msg.size());
  // Message and box share memory here. The message has to sit exactly one overhead past the start
  // of the box, where its encrypted form goes.
  SecretboxSeal(inplace, std::span(inplace).subspan(kSecretboxOverhead), nonce, key);
  EXPECT_EQ(inplace, box);
  ASSERT_TRUE(SecretboxOpen(std::span(inplace).subspan(kSecretboxOverhead), inplace, nonce, key));
  EXPECT_TRUE(std::equal(msg.begin(), msg.end(), inplace.begin() + kSecretboxOverhead));
  std::array<uint8_t, kSecretboxOverhead> tag_only;
  SecretboxSeal(tag_only, {}, nonce, key);
  EXPECT_TRUE(SecretboxOpen(std::span<uint8_t>(), tag_only, nonce, key));
  // One byte less than a whole tag cannot be a box, even for an empty message.
  EXPECT_FALSE(SecretboxOpen(std::span<uint8_t>(), std::span(tag_only).first(15), nonce, key));
}

// The prefix-keyed box must be the plain box, at every length around the
// 32 bytes keyed by block 0, the 64-byte block edges, the edges of the
// keystream's rounding to groups of 4 and 8 blocks, the last chunk of 32
// bytes a group XORs short, and past the longest keystream made whole;
// copied or in place; through every keystream path this processor runs.
TEST(CryptoSecretbox, PrefixKeyMatchesPlainBox) {
  SecretboxKey key;
  SecretboxNonce nonce;
  RandomBytes(key);
  RandomBytes(nonce);
  // The key and the head of the nonce are fixed here once; each later call brings only the tail.
  // The same pk is used on every path, so it must stay valid when the path changes.
  const SecretboxPrefixKey pk(key, std::span(nonce).first<SecretboxPrefixKey::kPrefixSize>());
  const auto tail = std::span<const uint8_t>(nonce).last<SecretboxPrefixKey::kTailSize>();
  const auto paths = detail::SecretboxPaths();
  // With no paths the loop would not run and the test would pass having checked nothing.
  ASSERT_FALSE(paths.empty());
  for (std::string_view path : paths) {
    ASSERT_TRUE(detail::UseSecretboxPath(path)) << path;
    // Add 32 to a length to see where it falls in the key stream: 224 ends at 256, four blocks,
    // and 225 needs a fifth; 480 ends at 512, eight blocks, and 992 at 1024, sixteen.
    for (size_t len :
         {0,   1,   31,  32,  33,  63,   64,   65,   96,   97,   224,  225,  226,  257,  479, 480,
          481, 500, 512, 992, 993, 1398, 1427, 1429, 1430, 1431, 1504, 1505, 2016, 2017, 4099}) {
      SCOPED_TRACE(::testing::Message() << path << " " << len);
      std::vector<uint8_t> msg(len);
      RandomBytes(msg);
      std::vector<uint8_t> want(len + kSecretboxOverhead), got(want.size());
      SecretboxSeal(want, msg, nonce, key);
      pk.Seal(got, msg, tail);
      ASSERT_EQ(got, want);

      std::vector<uint8_t> inplace(want.size());
      std::copy(msg.begin(), msg.end(), inplace.begin() + kSecretboxOverhead);
      pk.Seal(inplace, std::span(inplace).subspan(kSecretboxOverhead), tail);
      ASSERT_EQ(inplace, want);
      // Opens the box over itself, with the message landing where its encrypted form was.
      ASSERT_TRUE(pk.Open(std::span(inplace).subspan(kSecretboxOverhead), inplace, tail));
      EXPECT_TRUE(std::equal(msg.begin(), msg.end(), inplace.begin() + kSecretboxOverhead));

      std::vector<uint8_t> out(len);
      ASSERT_TRUE(pk.Open(out, want, tail));
      EXPECT_EQ(out, msg);
      // A forgery anywhere, opened apart or in place, leaves nothing behind.
      for (size_t at : {size_t{0}, want.size() / 2, want.size() - 1}) {
        // For an empty message the box is the 16-byte tag alone, so the places are 0, 8 and 15,
        // all in the tag. From one byte up, the last place lies in the body.
        auto bad = want;
        bad[at] ^= 0x01;
        EXPECT_FALSE(pk.Open(out, bad, tail)) << at;
        EXPECT_TRUE(ConstantTimeIsZero(out)) << at;
        // The call before wrote only to out, so the same forgery is still in bad. This time the
        // output is bad's own body, and the encrypted bytes there must be wiped too.
        EXPECT_FALSE(pk.Open(std::span(bad).subspan(kSecretboxOverhead), bad, tail)) << at;
        EXPECT_TRUE(ConstantTimeIsZero(std::span(bad).subspan(kSecretboxOverhead))) << at;
      }
    }
  }
  // The choice of path is held outside the objects of this test, so without this the last one
  // tried would stay in force after it.
  ASSERT_TRUE(detail::UseSecretboxPath(paths.front()));
}

TEST(CryptoCt, Compare) {
  auto a = BytesOf("secret-mac-value"), b = a, c = a;
  // Only the last byte differs, so a comparison that stopped short of the end would miss it.
  c.back() ^= 1;
  EXPECT_TRUE(ConstantTimeEqual(a, b));
  EXPECT_FALSE(ConstantTimeEqual(a, c));
  // All 15 bytes match the start of the 16 in a; the length alone must make them unequal.
  EXPECT_FALSE(ConstantTimeEqual(a, std::span(a).first(15)));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
  EXPECT_TRUE(ConstantTimeIsZero(Repeat(0, 40)));
  EXPECT_FALSE(ConstantTimeIsZero(c));
}

TEST(CryptoRandom, FillsAndDiffers) {
  std::array<uint8_t, 32> a{}, b{};
  RandomBytes(a);
  RandomBytes(b);
  // Random bytes could be all zero, or the two arrays equal, but for 32 bytes the chance is 1 in
  // 2^256.
  EXPECT_FALSE(ConstantTimeIsZero(a));
  EXPECT_NE(a, b);
  RandomBytes(std::span<uint8_t>());
}

// The RFC 3526 section 2 1536-bit MODP prime (group 5).
constexpr const char* kRfc3526Prime1536 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
    "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B"
    "0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA4836"
    "1C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804"
    "F1746C08CA237327FFFFFFFFFFFFFFFF";

TEST(CryptoModExp, SmallValues) {
  std::array<uint8_t, 2> out;
  // 4^13 mod 497 = 445.
  ModExp(out, Unhex("04"), Unhex("0d"), Unhex("01f1"));
  // Numbers are big-endian and fill the output from the right: 445 is 0x01bd, and the modulus 497
  // is 0x01f1.
  EXPECT_EQ(Vec(out), Unhex("01bd"));
  // Exponent 0 gives 1; a base above the modulus is reduced (501 = 4 mod 497).
  ModExp(out, Unhex("04"), {}, Unhex("01f1"));
  EXPECT_EQ(Vec(out), Unhex("0001"));
  ModExp(out, Unhex("01f5"), Unhex("0d"), Unhex("01f1"));
  EXPECT_EQ(Vec(out), Unhex("01bd"));
}

TEST(CryptoModExp, Rfc3526Group5) {
  auto p = Unhex(kRfc3526Prime1536);
  ASSERT_EQ(p.size(), 192u);
  Modulus m(p);
  EXPECT_EQ(m.Size(), 192u);

  // p is a safe prime with p = 7 mod 8, so 2 is a quadratic residue and has
  // order q = (p - 1) / 2: 2^q = 1 and 2^(p-1) = 1, while 2^(q-1) is not 1.
  std::vector<uint8_t> one(192, 0);
  one.back() = 1;
  std::vector<uint8_t> pm1(192);
  // Sub takes its argument away from the modulus, so this is p - 1; p ends in 0xff, hence the 0xfe
  // checked next.
  m.Sub(pm1, one);
  EXPECT_EQ(pm1.back(), 0xfe);
  std::vector<uint8_t> q(192);
  uint8_t carry = 0;  // q = (p - 1) >> 1
  for (size_t i = 0; i < 192; ++i) {
    // Halves from the most significant byte down, passing each byte's low bit on as the top bit of
    // the next. The first byte 0xff gives 0x7f and carries 1; a following 0xff then gives 0x80 |
    // 0x7f = 0xff.
    q[i] = static_cast<uint8_t>(carry << 7 | pm1[i] >> 1);
    carry = pm1[i] & 1;
  }
  std::vector<uint8_t> two = Unhex("02"), out(192);
  m.Exp(out, two, pm1);
  EXPECT_EQ(out, one);
  m.Exp(out, two, q);
  EXPECT_EQ(out, one);
  auto qm1 = q;
  // The last byte of q is 0xff, so taking one away cannot borrow from the byte before it.
  qm1.back() -= 1;  // q is odd
  m.Exp(out, two, qm1);
  EXPECT_NE(out, one);

  // (p - X)^x = X^x for even x: the identity UniformDH relies on.
  std::vector<uint8_t> x(192), x_pub(192), neg_x_pub(192), s1(192), s2(192);
  RandomBytes(x);
  // The exponent must be even for the signs to cancel. With an odd x, (p - X)^x would be p - X^x
  // and the two results would differ.
  x.back() &= 0xfe;
  m.Exp(x_pub, two, x);
  m.Sub(neg_x_pub, x_pub);
  m.Exp(s1, x_pub, x);
  m.Exp(s2, neg_x_pub, x);
  EXPECT_EQ(s1, s2);

  // Output left-padded into a larger buffer.
  std::vector<uint8_t> wide(200, 0xee);
  // 2^10 is 1024, or 0x0400, so only byte 198 of the 200 is non-zero. The 0xee filling shows
  // whether the padding in front is really written.
  m.Exp(wide, two, Unhex("0a"));
  EXPECT_TRUE(ConstantTimeIsZero(std::span(wide).first(198)));
  EXPECT_EQ(wide[198], 0x04);
  EXPECT_EQ(wide[199], 0x00);
}

// Widened exponents give the same powers: short and zero-led exponents,
// the group's own order and the largest 192-byte value among them.
TEST(CryptoModExp, FixedWidthExponentsChangeNoResult) {
  auto p = Unhex(kRfc3526Prime1536);
  // The plain modulus serves as the reference for the fixed-width one.
  const Modulus plain(p), fixed(p, ExponentWidth::kFixedForPrime);
  std::vector<uint8_t> base(192), random_exp(192), pm1(192), one(192, 0), top(192, 0xff);
  RandomBytes(base);
  RandomBytes(random_exp);
  one.back() = 1;
  plain.Sub(pm1, one);
  std::vector<uint8_t> zero_led = random_exp;
  // Leaves 92 significant bytes behind 100 zeros, in an exponent that is still 192 bytes long.
  std::fill(zero_led.begin(), zero_led.begin() + 100, 0);
  // p - 1 is the order of the whole group, and top is larger than p itself, so the range runs past
  // the point where powers repeat. Two of the exponents have the value 1, once as a single byte
  // and once padded to 192.
  for (const auto& e : {random_exp, zero_led, pm1, top, Unhex("01"), Unhex("0d"), one}) {
    std::vector<uint8_t> a(192), b(192);
    plain.Exp(a, base, e);
    fixed.Exp(b, base, e);
    EXPECT_EQ(a, b);
  }
}

}  // namespace
}  // namespace vp::crypto
