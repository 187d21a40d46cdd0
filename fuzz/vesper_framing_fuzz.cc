// The vesper frame decoder, fed from a peer that is either hostile (raw
// bytes) or honest but cut up by the network (frames of a real encoder,
// delivered in pieces of any size, perhaps with one byte damaged).
//
// Input: mode byte, then
//   raw mode (bit 0 clear): the bytes to decode;
//   frames mode (bit 0 set): damage offset (2), damage mask (1), piece size
//   (2), then records of payload length (2) and payload.
// Mode bit 1 asks for damage, bit 2 decodes in place, bit 3 tries a failing
// Encode before every frame (it must leave the encoder as it was).
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "core/byte_queue.h"
#include "fuzz/fuzz_input.h"
#include "transports/vesper/framing/framing.h"

namespace {

namespace framing = vp::transports::vesper::framing;
using vp::fuzz::FuzzInput;

constexpr size_t kMaxFrames = 64;

std::array<uint8_t, framing::kKeyLength> TestKey() {
  std::array<uint8_t, framing::kKeyLength> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  return key;
}

// Decodes whatever is complete in `queue`; returns false once the decoder
// has failed for good. Every payload is handed to `take`.
template <typename Take>
bool DecodeReady(framing::Decoder& dec, vp::ByteQueue& queue, bool in_place, Take take) {
  std::array<uint8_t, framing::kMaximumFramePayloadLength> out;
  for (size_t guard = 0; guard <= kMaxFrames + 1; ++guard) {
    auto r =
        in_place ? dec.DecodeInPlace(queue) : [&]() -> vp::ParseResult<std::span<const uint8_t>> {
      auto n = dec.Decode(out, queue);
      if (n.IsDone()) {
        return vp::ParseResult<std::span<const uint8_t>>::Done(
            std::span<const uint8_t>(out.data(), n.Value()), n.Consumed());
      }
      if (n.Failed()) return vp::Fail(n.Err());
      return vp::ParseResult<std::span<const uint8_t>>::NeedMore();
    }();
    if (r.NeedsMore()) return true;
    if (r.Failed()) {
      take(r.Err(), {});
      return false;
    }
    FUZZ_CHECK(r.Value().size() <= framing::kMaximumFramePayloadLength);
    take(std::nullopt, r.Value());
  }
  FUZZ_CHECK(!"more frames decoded than were sent");
  return false;
}

void RawMode(uint8_t mode, FuzzInput& in) {
  auto key = TestKey();
  framing::Decoder dec(key);
  vp::ByteQueue queue;
  const bool in_place = mode & 4;
  const size_t piece = 1 + (mode >> 3);
  auto bytes = in.Rest();
  size_t fed = 0;
  bool failed = false;
  for (size_t off = 0; off < bytes.size() && !failed; off += piece) {
    auto chunk = bytes.subspan(off, std::min(piece, bytes.size() - off));
    queue.Append(chunk);
    fed += chunk.size();
    failed = !DecodeReady(dec, queue, in_place,
                          [&](std::optional<vp::Error> err, std::span<const uint8_t>) {
                            // Without the key nobody can make a frame that opens.
                            FUZZ_CHECK(err.has_value());
                            FUZZ_CHECK(*err == framing::kErrTagMismatch);
                          });
  }
  if (failed) {
    // The first frame is all that was taken: its length field and a box of
    // 16 to 1446 bytes, whether the length was genuine or not.
    size_t taken = fed - queue.Size();
    FUZZ_CHECK(taken >= framing::kFrameOverhead && taken <= framing::kMaximumSegmentLength);
  }
}

void FramesMode(uint8_t mode, FuzzInput& in) {
  const bool damage = mode & 2;
  const bool in_place = mode & 4;
  const bool try_bad_encode = mode & 8;
  const size_t damage_at = in.U16();
  const uint8_t damage_mask = static_cast<uint8_t>(in.Byte() | 1);
  const size_t piece = 1 + in.U16() % 4096;

  auto key = TestKey();
  framing::Encoder enc(key);
  std::vector<std::vector<uint8_t>> sent;
  std::vector<size_t> frame_end;  // offset in `wire` just past each frame
  std::vector<uint8_t> wire;
  std::array<uint8_t, framing::kMaximumSegmentLength + 1> frame;
  while (!in.Empty() && sent.size() < kMaxFrames) {
    size_t want = in.Below(framing::kMaximumFramePayloadLength + 1);
    auto payload = in.Bytes(want);
    if (try_bad_encode) {
      std::array<uint8_t, framing::kMaximumFramePayloadLength + 1> too_long{};
      auto r = enc.Encode(frame, too_long);
      FUZZ_CHECK(!r && r.error().Message() == "framing: Invalid payload length: 1431");
      auto short_out = std::span(frame).first(payload.size() + framing::kFrameOverhead - 1);
      r = enc.Encode(short_out, payload);
      FUZZ_CHECK(!r && r.error() == framing::kErrShortBuffer);
    }
    auto n = enc.Encode(frame, payload);
    FUZZ_CHECK(n && *n == payload.size() + framing::kFrameOverhead);
    wire.insert(wire.end(), frame.begin(), frame.begin() + *n);
    frame_end.push_back(wire.size());
    sent.emplace_back(payload.begin(), payload.end());
  }
  if (wire.empty()) return;

  // With damage, the frames before the damaged one still arrive intact and
  // nothing from the damaged one on is ever delivered.
  size_t intact = sent.size();
  if (damage) {
    size_t at = damage_at % wire.size();
    wire[at] ^= damage_mask;
    intact = 0;
    while (frame_end[intact] <= at) ++intact;
  }

  framing::Decoder dec(key);
  vp::ByteQueue queue;
  size_t got = 0;
  bool failed = false;
  for (size_t off = 0; off < wire.size() && !failed; off += piece) {
    queue.Append(std::span(wire).subspan(off, std::min(piece, wire.size() - off)));
    failed = !DecodeReady(
        dec, queue, in_place, [&](std::optional<vp::Error> err, std::span<const uint8_t> payload) {
          if (err) {
            FUZZ_CHECK(*err == framing::kErrTagMismatch);
            return;
          }
          FUZZ_CHECK(got < intact);
          FUZZ_CHECK(payload.size() == sent[got].size());
          FUZZ_CHECK(std::equal(payload.begin(), payload.end(), sent[got].begin()));
          ++got;
        });
  }
  FUZZ_CHECK(got == intact);
  if (!damage) FUZZ_CHECK(!failed && queue.Empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  uint8_t mode = in.Byte();
  if (mode & 1) {
    FramesMode(mode, in);
  } else {
    RawMode(mode, in);
  }
  return 0;
}
