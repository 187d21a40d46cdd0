// courier_lite's gzip decoder for answer bodies: the body as the server
// sent it, handed over in pieces of any size into outputs of any size, and
// real gzip streams of the fuzzer's data, which must come back unchanged.
//
// Input: input piece size (2), output size (2), then the body. The body is
// first decoded as it is, then compressed and decoded again.
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "transports/courierlite/gzip.h"

namespace {

namespace courierlite = vp::transports::courierlite;

// Decodes `body` in pieces; returns the output, or nullopt on a decoding
// error. Stops at the end of the gzip member, as the HTTP client does.
std::optional<std::vector<uint8_t>> Inflate(std::span<const uint8_t> body, size_t in_piece,
                                            size_t out_size) {
  courierlite::GzipReader reader;
  std::vector<uint8_t> out, buf(out_size);
  size_t off = 0;
  // Each step takes input or gives output (or the member ends), so this
  // many steps are always enough for an honest decoder.
  const size_t max_steps = 64 + 4 * body.size() + 1024 * 1024 / out_size;
  for (size_t steps = 0; !reader.Done() && off < body.size(); ++steps) {
    FUZZ_CHECK(steps < max_steps);
    auto in = body.subspan(off, std::min(in_piece, body.size() - off));
    auto step = reader.Decode(in, buf);
    if (!step) return std::nullopt;
    FUZZ_CHECK(step->consumed <= in.size() && step->produced <= buf.size());
    FUZZ_CHECK(step->consumed > 0 || step->produced > 0 || reader.Done());
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(step->produced));
    off += step->consumed;
    // A bomb is not what this target looks for.
    if (out.size() > 4 * 1024 * 1024) break;
  }
  return out;
}

std::vector<uint8_t> Gzip(std::span<const uint8_t> data, int level) {
  z_stream z{};
  FUZZ_CHECK(deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::vector<uint8_t> out(deflateBound(&z, data.size()) + 32);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vp::fuzz::FuzzInput in(data, size);
  const size_t in_piece = 1 + in.U16() % 2048;
  const size_t out_size = 1 + in.U16() % 4096;
  auto body = in.Rest();

  Inflate(body, in_piece, out_size);

  auto round = Inflate(Gzip(body, static_cast<int>(size % 10)), in_piece, out_size);
  FUZZ_CHECK(round && round->size() == body.size() &&
             std::equal(round->begin(), round->end(), body.begin()));
  return 0;
}
