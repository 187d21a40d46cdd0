/*
 * Implements the bridge's end of the packet layer for the tests. A seed is expanded to 144 bytes
 * and cut into a cipher and MAC key per direction. Raw seals outgoing packets with tx_, while Open
 * checks and decrypts incoming ones with rx_ and keeps a half-received packet's header between
 * calls. Both ciphers run on from packet to packet, so sealed packets must be delivered in the
 * order they were made.
 */
#include "peer_codec.h"

#include <algorithm>
#include <stdexcept>

#include "crypto/hkdf.h"

namespace vp::transports::motley::testing {

std::array<uint8_t, 144> PeerKeyMaterial(std::span<const uint8_t> seed) {
  std::array<uint8_t, 144> km;
  if (!crypto::HkdfSha256Expand(km, seed, {})) throw std::runtime_error("hkdf");
  return km;
}

namespace {
std::array<uint8_t, 16> CounterBlock(std::span<const uint8_t> prefix) {
  std::array<uint8_t, 16> iv{};
  for (size_t i = 0; i < 8 && i < prefix.size(); ++i) iv[i] = prefix[i];
  // The last eight bytes form a big-endian block counter that starts at 1, not 0.
  iv[15] = 1;
  return iv;
}
}  // namespace

PeerDirection::PeerDirection(std::span<const uint8_t> key, std::span<const uint8_t> iv_prefix,
                             std::span<const uint8_t> mac_key)
    : aes(key, CounterBlock(iv_prefix)), mac_key(mac_key.begin(), mac_key.end()) {}

std::array<uint8_t, 16> Mac16(std::span<const uint8_t> key,
                              std::initializer_list<std::span<const uint8_t>> parts) {
  crypto::HmacSha256 h(key);
  for (auto p : parts) h.Update(p);
  auto full = h.Final();
  std::array<uint8_t, 16> out;
  std::copy_n(full.begin(), 16, out.begin());
  return out;
}

// The span points into `s`, so the string must outlive its use.
std::span<const uint8_t> Text(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The ranges are crosswise to the client's: bytes 40 to 71 key this side's sending and the
// client's receiving.
PeerCodec::PeerCodec(std::span<const uint8_t> seed)
    : tx_([&] {
        auto km = PeerKeyMaterial(seed);
        return PeerDirection(std::span(km).subspan(40, 32), std::span(km).subspan(72, 8),
                             std::span(km).subspan(112, 32));
      }()),
      rx_([&] {
        auto km = PeerKeyMaterial(seed);
        return PeerDirection(std::span(km).subspan(0, 32), std::span(km).subspan(32, 8),
                             std::span(km).subspan(80, 32));
      }()) {}

Bytes PeerCodec::Raw(uint16_t total_len, uint16_t payload_len, uint8_t type,
                     std::span<const uint8_t> body, bool bad_mac) {
  // Lengths are big-endian: 1428 is written as 0x05 0x94. They are not checked, so a test can
  // announce sizes the format forbids.
  Bytes sealed = {static_cast<uint8_t>(total_len >> 8), static_cast<uint8_t>(total_len),
                  static_cast<uint8_t>(payload_len >> 8), static_cast<uint8_t>(payload_len), type};
  sealed.insert(sealed.end(), body.begin(), body.end());
  // Padding is added before encryption. A body longer than total_len is not cut.
  if (sealed.size() < 5u + total_len) sealed.resize(5u + total_len, 0);
  tx_.aes.XorKeyStream(sealed);
  // The MAC covers the encrypted header and body, so a receiver can check it before decrypting the
  // body.
  auto mac = Mac16(tx_.mac_key, {sealed});
  if (bad_mac) mac[3] ^= 0x40;
  Bytes out(16 + sealed.size());
  std::copy(mac.begin(), mac.end(), out.begin());
  std::copy(sealed.begin(), sealed.end(), out.begin() + 16);
  return out;
}

Bytes PeerCodec::Data(std::span<const uint8_t> data, size_t pad_len) {
  Bytes out;
  // pad_len must stay below 1427 to leave room for data. With no padding, 3000 bytes become pieces
  // of 1427, 1427 and 146; empty data gives no packet.
  const size_t piece = 1427 - pad_len;
  for (size_t off = 0; off < data.size(); off += piece) {
    Bytes p = Packet(0x01, data.subspan(off, std::min(piece, data.size() - off)), pad_len);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

std::optional<std::vector<PeerPacket>> PeerCodec::Open(Bytes& in) {
  std::vector<PeerPacket> out;
  size_t off = 0;
  for (;;) {
    if (!have_header_) {
      if (in.size() - off < 21) break;
      mac_.assign(in.begin() + static_cast<ptrdiff_t>(off),
                  in.begin() + static_cast<ptrdiff_t>(off + 16));
      sealed_header_.assign(in.begin() + static_cast<ptrdiff_t>(off + 16),
                            in.begin() + static_cast<ptrdiff_t>(off + 21));
      // The header has to be decrypted ahead of the MAC check, since it holds the body's length.
      // The sealed copy is kept because the MAC covers that form.
      header_ = sealed_header_;
      rx_.aes.XorKeyStream(header_);
      // Without this flag, a later call would decrypt the header again and push the key stream
      // five bytes out of step.
      have_header_ = true;
      off += 21;
    }
    const size_t total_len = (size_t{header_[0]} << 8) | header_[1];
    const size_t payload_len = (size_t{header_[2]} << 8) | header_[3];
    if (total_len > 1427 || payload_len > total_len) return std::nullopt;
    if (in.size() - off < total_len) break;
    Bytes body(in.begin() + static_cast<ptrdiff_t>(off),
               in.begin() + static_cast<ptrdiff_t>(off + total_len));
    off += total_len;
    auto want = Mac16(rx_.mac_key, {sealed_header_, body});
    if (!std::equal(want.begin(), want.end(), mac_.begin())) return std::nullopt;
    rx_.aes.XorKeyStream(body);
    PeerPacket p{header_[4],
                 Bytes(body.begin(), body.begin() + static_cast<ptrdiff_t>(payload_len)), total_len,
                 true};
    for (size_t i = payload_len; i < total_len; ++i) p.zero_padding &= body[i] == 0;
    out.push_back(std::move(p));
    have_header_ = false;
  }
  // A partial packet's 21 header bytes are removed too, as they now live in the members; its body
  // bytes stay. With no whole packet the result is an empty vector, not nullopt.
  in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(off));
  return out;
}

}  // namespace vp::transports::motley::testing
