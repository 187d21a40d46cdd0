#include "transports/motley/packet.h"

#include <algorithm>

#include "crypto/ct.h"
#include "crypto/secret.h"
#include "transports/motley/ticket_store.h"

namespace vp::transports::motley {

const Error kErrInvalidPacket("motley: invalid packet");

namespace {

// Padding packets in a burst that needs more than one: the first takes
// this many bytes on the wire, the second the rest.
constexpr size_t kSplitPaddingPacket = 700;

}  // namespace

void MakePacket(std::vector<uint8_t>& w, CryptoState& tx, uint8_t pkt_type,
                std::span<const uint8_t> data, size_t pad_len) {
  const size_t total_len = data.size() + pad_len;
  if (total_len > kMaxPacketBody)
    Panic("BUG: motley packet data and padding longer than a packet body");
  const size_t start = w.size();
  // The padding bytes are the zeros resize writes.
  w.resize(start + kPacketOverhead + total_len);
  uint8_t* hdr = w.data() + start + kMacLength;
  hdr[0] = static_cast<uint8_t>(total_len >> 8);
  hdr[1] = static_cast<uint8_t>(total_len);
  hdr[2] = static_cast<uint8_t>(data.size() >> 8);
  hdr[3] = static_cast<uint8_t>(data.size());
  hdr[4] = pkt_type;
  std::copy(data.begin(), data.end(), hdr + kPacketHeaderLength);

  const std::span<uint8_t> sealed(hdr, kPacketHeaderLength + total_len);
  tx.s.XorKeyStream(sealed);
  tx.mac.Reset();
  tx.mac.Update(sealed);
  const auto tag = TruncatedMac(tx.mac);
  std::copy(tag.begin(), tag.end(), w.begin() + static_cast<ptrdiff_t>(start));
}

void PadBurst(std::vector<uint8_t>& burst, CryptoState& tx, size_t sample_len) {
  const size_t data_len = burst.size() % kMaxPacketLength;
  size_t pad_len =
      sample_len >= data_len ? sample_len - data_len : sample_len + kMaxPacketLength - data_len;
  if (pad_len < kPacketOverhead) pad_len += kMaxPacketLength;
  if (pad_len <= kMaxPacketLength) {
    MakePacket(burst, tx, kPacketTypePayload, {}, pad_len - kPacketOverhead);
  } else {
    MakePacket(burst, tx, kPacketTypePayload, {}, kSplitPaddingPacket - kPacketOverhead);
    MakePacket(burst, tx, kPacketTypePayload, {}, pad_len - kSplitPaddingPacket - kPacketOverhead);
  }
}

void MakeBurst(std::vector<uint8_t>& w, CryptoState& tx, std::span<const uint8_t> b,
               size_t sample_len) {
  w.clear();
  for (size_t off = 0; off < b.size(); off += kMaxPacketBody) {
    MakePacket(w, tx, kPacketTypePayload, b.subspan(off, std::min(kMaxPacketBody, b.size() - off)),
               0);
  }
  PadBurst(w, tx, sample_len);
}

Result<size_t> DecodePackets(RxState& st, CryptoState& rx, std::span<uint8_t> buf,
                             std::vector<uint8_t>& decoded, const ControlPacketFn& control) {
  size_t off = 0;
  while (off < buf.size()) {
    if (!st.mac) {
      if (buf.size() - off < kMacLength) break;
      st.mac.emplace();
      std::copy_n(buf.begin() + static_cast<ptrdiff_t>(off), kMacLength, st.mac->begin());
      off += kMacLength;
    }
    if (!st.hdr) {
      if (buf.size() - off < kPacketHeaderLength) break;
      const std::span<uint8_t> h = buf.subspan(off, kPacketHeaderLength);
      rx.mac.Reset();
      rx.mac.Update(h);
      rx.s.XorKeyStream(h);
      st.hdr.emplace();
      std::copy(h.begin(), h.end(), st.hdr->begin());
      off += kPacketHeaderLength;
      st.total_len = (size_t{h[0]} << 8) | h[1];
      st.payload_len = (size_t{h[2]} << 8) | h[3];
      if (st.payload_len > st.total_len || st.total_len > kMaxPacketBody)
        return Fail(kErrInvalidPacket);
    }
    std::span<uint8_t> body;
    if (st.total_len > 0) {
      if (buf.size() - off < st.total_len) break;
      body = buf.subspan(off, st.total_len);
      rx.mac.Update(body);
      rx.s.XorKeyStream(body);
      off += st.total_len;
    }
    if (!crypto::ConstantTimeEqual(TruncatedMac(rx.mac), *st.mac)) return Fail(kErrInvalidPacket);

    const std::span<const uint8_t> payload = body.first(st.payload_len);
    switch ((*st.hdr)[4]) {
      case kPacketTypePayload:
        decoded.insert(decoded.end(), payload.begin(), payload.end());
        break;
      case kPacketTypeNewTicket:
        if (payload.size() != kRawTicketLength) return Fail(kErrInvalidPacket);
        control(kPacketTypeNewTicket, payload);
        // The ticket's key has been taken; the buffer keeps no copy.
        crypto::Wipe(body.data(), body.size());
        break;
      case kPacketTypePrngSeed:
        if (payload.size() != kPrngSeedPayloadLength) return Fail(kErrInvalidPacket);
        control(kPacketTypePrngSeed, payload);
        break;
      default:
        return Fail(kErrInvalidPacket);
    }
    st = RxState{};
  }
  return off;
}

}  // namespace vp::transports::motley
