// vesper packets inside frames: ParsePacket on a decoded frame payload as a
// peer may send it, then MakePacket and PadBurst checked against the
// decoder.
//
// The whole input is parsed as one decoded payload. It is then read again
// as: packet type (1), data length (2), padding length (2), burst length
// (2), pad-to target (2), data.
#include <algorithm>
#include <array>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "transports/vesper/packet.h"

namespace {

namespace vesper = vp::transports::vesper;
namespace framing = vp::transports::vesper::framing;
using vp::fuzz::FuzzInput;

std::array<uint8_t, framing::kKeyLength> TestKey() {
  std::array<uint8_t, framing::kKeyLength> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(255 - i);
  return key;
}

void ParseAsPeerSent(std::span<const uint8_t> decoded) {
  auto p = vesper::ParsePacket(decoded);
  if (decoded.size() < vesper::kPacketOverhead) {
    FUZZ_CHECK(!p);
    return;
  }
  size_t n = (size_t{decoded[1]} << 8) | decoded[2];
  if (n > decoded.size() - vesper::kPacketOverhead) {
    FUZZ_CHECK(!p);
    return;
  }
  FUZZ_CHECK(p.has_value());
  FUZZ_CHECK(p->type == decoded[0]);
  FUZZ_CHECK(p->payload.data() == decoded.data() + vesper::kPacketOverhead);
  FUZZ_CHECK(p->payload.size() == n);
}

// Takes every frame out of `wire` and parses it, expecting only what
// `expect` says; returns the number of frames.
template <typename Expect>
size_t DecodeAll(std::span<const uint8_t> wire, Expect expect) {
  auto key = TestKey();
  framing::Decoder dec(key);
  vp::ByteQueue queue;
  queue.Append(wire);
  size_t frames = 0;
  std::array<uint8_t, framing::kMaximumFramePayloadLength> out;
  while (!queue.Empty()) {
    auto n = dec.Decode(out, queue);
    FUZZ_CHECK(n.IsDone());
    auto decoded = std::span<const uint8_t>(out.data(), n.Value());
    auto p = vesper::ParsePacket(decoded);
    FUZZ_CHECK(p.has_value());
    expect(frames, *p, decoded);
    ++frames;
  }
  return frames;
}

bool AllZero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

void MakeAndParse(FuzzInput& in) {
  const uint8_t type = in.Byte();
  const size_t data_len = in.Below(vesper::kMaxPacketPayloadLength + 1);
  const size_t pad_len = in.Below(vesper::kMaxPacketPayloadLength + 1 - data_len);
  const size_t burst_len = in.Below(3 * framing::kMaximumSegmentLength);
  const int64_t to_pad_to = static_cast<int64_t>(in.Below(framing::kMaximumSegmentLength + 1));
  auto data = in.Bytes(data_len);

  auto key = TestKey();
  framing::Encoder enc(key);
  std::vector<uint8_t> wire(burst_len, 0xAA);  // what an earlier packet left in the buffer
  FUZZ_CHECK(vesper::MakePacket(enc, wire, type, data, pad_len).has_value());
  FUZZ_CHECK(wire.size() == burst_len + vesper::kHeaderLength + data.size() + pad_len);
  auto frames = DecodeAll(
      std::span(wire).subspan(burst_len),
      [&](size_t, const vesper::Packet& p, std::span<const uint8_t> decoded) {
        FUZZ_CHECK(p.type == type);
        FUZZ_CHECK(std::equal(p.payload.begin(), p.payload.end(), data.begin(), data.end()));
        FUZZ_CHECK(AllZero(decoded.subspan(3 + data.size())));
      });
  FUZZ_CHECK(frames == 1);

  // Padding appended to a burst of any length: one frame that ends the
  // burst at the target, or, when the gap is too small for a frame, a full
  // frame and a short one that end it 21 bytes past the target.
  framing::Encoder pad_enc(key);
  std::vector<uint8_t> burst(burst_len, 0x55);
  FUZZ_CHECK(vesper::PadBurst(pad_enc, burst, to_pad_to).has_value());
  constexpr int64_t seg = framing::kMaximumSegmentLength;
  const int64_t tail = static_cast<int64_t>(burst_len) % seg;
  const int64_t gap = to_pad_to >= tail ? to_pad_to - tail : seg - tail + to_pad_to;
  const int64_t added = static_cast<int64_t>(burst.size() - burst_len);
  if (gap == 0) {
    FUZZ_CHECK(added == 0);
  } else if (gap > static_cast<int64_t>(vesper::kHeaderLength)) {
    FUZZ_CHECK(added == gap);
  } else {
    FUZZ_CHECK(added == seg + static_cast<int64_t>(vesper::kHeaderLength) + gap);
  }
  DecodeAll(std::span(burst).subspan(burst_len),
            [&](size_t, const vesper::Packet& p, std::span<const uint8_t> decoded) {
              FUZZ_CHECK(p.type == vesper::kPacketTypePayload && p.payload.empty());
              FUZZ_CHECK(AllZero(decoded.subspan(3)));
            });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ParseAsPeerSent({data, size});
  FuzzInput in(data, size);
  MakeAndParse(in);
  return 0;
}
