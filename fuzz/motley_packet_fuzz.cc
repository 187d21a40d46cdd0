// motley's packet decoder against a peer that holds the session keys: it
// seals packets with any header it likes (lengths out of range, unknown
// types, wrong control payload sizes), may damage one byte, and the network
// delivers the stream in pieces of any size.
//
// Input: piece size (2), then records. A record starts with a kind byte:
//   bit 7 set: a packet from the real encoder (MakePacket): type from the
//     low bits, data length (2), padding length (2), data;
//   bit 7 clear: a hand-sealed packet: total length (2), payload length
//     (2), type (1), payload; bit 6 folds the lengths into range.
//   bit 5: damage this record at offset (2) with mask (1).
// Records after a damaged or malformed one are not sent.
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "transports/motley/packet.h"
#include "transports/motley/ticket_store.h"

namespace {

namespace motley = vp::transports::motley;
using vp::fuzz::FuzzInput;

constexpr size_t kMaxRecords = 64;
constexpr std::array<uint8_t, 3> kTypes = {motley::kPacketTypePayload, motley::kPacketTypeNewTicket,
                                           motley::kPacketTypePrngSeed};

motley::CryptoState Direction() {
  std::array<uint8_t, motley::kSeedLength> seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(3 * i);
  auto c = motley::InitCrypto(seed);
  FUZZ_CHECK(c.has_value());
  return std::move(c->tx);
}

// The payload length a control packet of `type` must have; 0 for data.
std::optional<size_t> RequiredLength(uint8_t type) {
  switch (type) {
    case motley::kPacketTypePayload:
      return 0;
    case motley::kPacketTypeNewTicket:
      return motley::kRawTicketLength;
    case motley::kPacketTypePrngSeed:
      return motley::kPrngSeedPayloadLength;
    default:
      return std::nullopt;
  }
}

void SealByHand(std::vector<uint8_t>& wire, motley::CryptoState& tx, uint16_t total,
                uint16_t payload_len, uint8_t type, std::span<const uint8_t> payload) {
  const size_t start = wire.size();
  const size_t body = total <= motley::kMaxPacketBody ? total : 0;
  wire.resize(start + motley::kPacketOverhead + body);
  uint8_t* p = wire.data() + start + motley::kMacLength;
  p[0] = static_cast<uint8_t>(total >> 8);
  p[1] = static_cast<uint8_t>(total);
  p[2] = static_cast<uint8_t>(payload_len >> 8);
  p[3] = static_cast<uint8_t>(payload_len);
  p[4] = type;
  std::copy_n(payload.begin(), std::min(payload.size(), body), p + motley::kPacketHeaderLength);
  std::span<uint8_t> sealed(p, motley::kPacketHeaderLength + body);
  tx.s.XorKeyStream(sealed);
  tx.mac.Reset();
  tx.mac.Update(sealed);
  auto tag = motley::TruncatedMac(tx.mac);
  std::copy(tag.begin(), tag.end(), wire.begin() + static_cast<ptrdiff_t>(start));
}

struct Expected {
  std::vector<uint8_t> data;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> control;
  bool malformed = false;  // a record the decoder must refuse
  bool damaged = false;    // a record the decoder must refuse or still wait for
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const size_t piece = 1 + in.U16() % 4096;

  auto tx = Direction();
  std::vector<uint8_t> wire;
  Expected want;
  for (size_t records = 0; !in.Empty() && records < kMaxRecords; ++records) {
    const uint8_t kind = in.Byte();
    const size_t start = wire.size();
    std::vector<uint8_t> payload;
    uint8_t type;
    if (kind & 0x80) {
      type = kTypes[kind % kTypes.size()];
      size_t len = *RequiredLength(type);
      if (len == 0) len = in.Below(motley::kMaxPacketBody + 1);
      const size_t pad = in.Below(motley::kMaxPacketBody + 1 - len);
      auto bytes = in.Bytes(len);
      payload.assign(bytes.begin(), bytes.end());
      payload.resize(len);
      motley::MakePacket(wire, tx, type, payload, pad);
      FUZZ_CHECK(wire.size() == start + motley::kPacketOverhead + len + pad);
    } else {
      uint16_t total = in.U16();
      uint16_t len = in.U16();
      type = in.Byte();
      if (kind & 0x40) {
        total %= motley::kMaxPacketBody + 1;
        len %= total + 1;
      }
      auto bytes = in.Bytes(std::min(len, total));
      payload.assign(bytes.begin(), bytes.end());
      payload.resize(std::min(len, total));
      SealByHand(wire, tx, total, len, type, payload);
      auto required = RequiredLength(type);
      want.malformed = len > total || total > motley::kMaxPacketBody || !required ||
                       (*required != 0 && len != *required);
    }
    if (kind & 0x20) {
      const size_t at = start + in.U16() % (wire.size() - start);
      wire[at] ^= static_cast<uint8_t>(in.Byte() | 1);
      want.damaged = true;
    }
    if (want.malformed || want.damaged) break;
    if (type == motley::kPacketTypePayload) {
      want.data.insert(want.data.end(), payload.begin(), payload.end());
    } else {
      want.control.emplace_back(type, payload);
    }
  }

  auto rx = Direction();
  motley::RxState st;
  std::vector<uint8_t> pending, got;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> control;
  auto on_control = [&](uint8_t t, std::span<const uint8_t> p) {
    auto required = RequiredLength(t);
    FUZZ_CHECK(required && *required == p.size());
    control.emplace_back(t, std::vector<uint8_t>(p.begin(), p.end()));
  };
  bool failed = false;
  for (size_t off = 0; off < wire.size() && !failed; off += piece) {
    auto chunk = std::span(wire).subspan(off, std::min(piece, wire.size() - off));
    pending.insert(pending.end(), chunk.begin(), chunk.end());
    auto r = motley::DecodePackets(st, rx, pending, got, on_control);
    if (!r) {
      FUZZ_CHECK(r.error() == motley::kErrInvalidPacket);
      failed = true;
      break;
    }
    FUZZ_CHECK(*r <= pending.size());
    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(*r));
  }

  FUZZ_CHECK(got == want.data);
  FUZZ_CHECK(control == want.control);
  if (want.malformed && !want.damaged) FUZZ_CHECK(failed);
  if (!want.malformed && !want.damaged) {
    FUZZ_CHECK(!failed && pending.empty() && !st.mac && !st.hdr);
  }
  return 0;
}
