#include "transports/motley/packet.h"

#include <algorithm>

#include "crypto/ct.h"
#include "transports/motley/ticket_store.h"

namespace vp::transports::motley {

const Error ErrInvalidPacket("motley: invalid packet");

namespace {

// Padding packets in a burst that needs more than one: the first takes
// this many bytes on the wire, the second the rest.
constexpr size_t kSplitPaddingPacket = 700;

}  // namespace

void makePacket(std::vector<uint8_t>& w, motleyCryptoState& tx, uint8_t pkt_type,
                std::span<const uint8_t> data, size_t pad_len) {
  const size_t total_len = data.size() + pad_len;
  if (total_len > maxPacketBody) Panic("BUG: makePacket() len > maxPacketBody");
  const size_t start = w.size();
  // The padding bytes are the zeros resize writes.
  w.resize(start + packetOverhead + total_len);
  uint8_t* hdr = w.data() + start + macLength;
  hdr[0] = static_cast<uint8_t>(total_len >> 8);
  hdr[1] = static_cast<uint8_t>(total_len);
  hdr[2] = static_cast<uint8_t>(data.size() >> 8);
  hdr[3] = static_cast<uint8_t>(data.size());
  hdr[4] = pkt_type;
  std::copy(data.begin(), data.end(), hdr + packetHeaderLength);

  const std::span<uint8_t> sealed(hdr, packetHeaderLength + total_len);
  tx.s.XorKeyStream(sealed);
  tx.mac.Reset();
  tx.mac.Update(sealed);
  const auto tag = truncatedMac(tx.mac);
  std::copy(tag.begin(), tag.end(), w.begin() + static_cast<ptrdiff_t>(start));
}

void padBurst(std::vector<uint8_t>& burst, motleyCryptoState& tx, size_t sample_len) {
  const size_t data_len = burst.size() % maxPacketLength;
  size_t pad_len =
      sample_len >= data_len ? sample_len - data_len : sample_len + maxPacketLength - data_len;
  if (pad_len < packetOverhead) pad_len += maxPacketLength;
  if (pad_len <= maxPacketLength) {
    makePacket(burst, tx, packetTypePayload, {}, pad_len - packetOverhead);
  } else {
    makePacket(burst, tx, packetTypePayload, {}, kSplitPaddingPacket - packetOverhead);
    makePacket(burst, tx, packetTypePayload, {}, pad_len - kSplitPaddingPacket - packetOverhead);
  }
}

void makeBurst(std::vector<uint8_t>& w, motleyCryptoState& tx, std::span<const uint8_t> b,
               size_t sample_len) {
  w.clear();
  for (size_t off = 0; off < b.size(); off += maxPacketBody) {
    makePacket(w, tx, packetTypePayload, b.subspan(off, std::min(maxPacketBody, b.size() - off)),
               0);
  }
  padBurst(w, tx, sample_len);
}

Result<size_t> decodePackets(motleyRxState& st, motleyCryptoState& rx, std::span<uint8_t> buf,
                             std::vector<uint8_t>& decoded, const controlPacketFn& control) {
  size_t off = 0;
  while (off < buf.size()) {
    if (!st.mac) {
      if (buf.size() - off < macLength) break;
      st.mac.emplace();
      std::copy_n(buf.begin() + static_cast<ptrdiff_t>(off), macLength, st.mac->begin());
      off += macLength;
    }
    if (!st.hdr) {
      if (buf.size() - off < packetHeaderLength) break;
      const std::span<uint8_t> h = buf.subspan(off, packetHeaderLength);
      rx.mac.Reset();
      rx.mac.Update(h);
      rx.s.XorKeyStream(h);
      st.hdr.emplace();
      std::copy(h.begin(), h.end(), st.hdr->begin());
      off += packetHeaderLength;
      st.totalLen = (size_t{h[0]} << 8) | h[1];
      st.payloadLen = (size_t{h[2]} << 8) | h[3];
      if (st.payloadLen > st.totalLen || st.totalLen > maxPacketBody) return Fail(ErrInvalidPacket);
    }
    std::span<uint8_t> body;
    if (st.totalLen > 0) {
      if (buf.size() - off < st.totalLen) break;
      body = buf.subspan(off, st.totalLen);
      rx.mac.Update(body);
      rx.s.XorKeyStream(body);
      off += st.totalLen;
    }
    if (!crypto::ConstantTimeEqual(truncatedMac(rx.mac), *st.mac)) return Fail(ErrInvalidPacket);

    const std::span<const uint8_t> payload = body.first(st.payloadLen);
    switch ((*st.hdr)[4]) {
      case packetTypePayload:
        decoded.insert(decoded.end(), payload.begin(), payload.end());
        break;
      case packetTypeNewTicket:
        if (payload.size() != rawTicketLength) return Fail(ErrInvalidPacket);
        control(packetTypeNewTicket, payload);
        break;
      case packetTypePrngSeed:
        if (payload.size() != prngSeedPayloadLength) return Fail(ErrInvalidPacket);
        control(packetTypePrngSeed, payload);
        break;
      default:
        return Fail(ErrInvalidPacket);
    }
    st = motleyRxState{};
  }
  return off;
}

}  // namespace vp::transports::motley
