// The HTTP proxy's answer to CONNECT, as the dialer reads it: the response
// head in reads of any size, then the bytes the proxy sent after it, which
// become the tunnel's first bytes.
//
// The head ends where it ends however the bytes were split: the same
// status and head length in one read as in many, and never a head longer
// than the limit; what follows the
// head is handed on byte for byte; the buffer stays within its bound; a
// status line is "HTTP/" with the code the parser reports; only a 200 opens
// the tunnel.
//
// Input: read size (2), then the proxy's bytes; the stream ends after them.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "proxy/http_reply.h"

namespace {

using vp::proxy::ConnectReplyReader;

struct Outcome {
  enum Kind { kHead, kMalformed, kEnded } kind = kEnded;
  int status = 0;
  bool tunnel = false;
  std::string refusal;
  size_t head_len = 0;  // bytes the head took
};

Outcome Read(std::span<const uint8_t> stream, size_t read_size) {
  ConnectReplyReader reply;
  size_t fed = 0;
  for (;;) {
    auto done = reply.Parse();
    if (!done) return {Outcome::kMalformed};
    if (*done) break;
    auto space = reply.Space();
    if (!space) return {Outcome::kMalformed};
    FUZZ_CHECK(space->size() == ConnectReplyReader::kReadChunk);
    const size_t n = std::min({space->size(), read_size, stream.size() - fed});
    if (n == 0) return {Outcome::kEnded};
    std::copy_n(stream.begin() + fed, n, space->begin());
    reply.Commit(n);
    fed += n;
  }
  Outcome out{Outcome::kHead, reply.Status()};
  auto ok = reply.Outcome();
  out.tunnel = ok.has_value();
  if (!ok) out.refusal = ok.error().Message();
  const auto rest = reply.Rest();
  FUZZ_CHECK(rest.size() <= fed);
  FUZZ_CHECK(std::equal(rest.begin(), rest.end(), stream.begin() + (fed - rest.size())));
  out.head_len = fed - rest.size();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vp::fuzz::FuzzInput in(data, size);
  const size_t read_size = 1 + in.U16() % ConnectReplyReader::kReadChunk;
  auto stream = in.Rest();

  Outcome split = Read(stream, read_size);
  Outcome whole = Read(stream, ConnectReplyReader::kReadChunk);
  // Beast checks the bytes of an unfinished head only on its first look, so
  // an answer cut short may be refused as malformed after one read and as
  // cut short after several; a head that completes is judged the same.
  FUZZ_CHECK((split.kind == Outcome::kHead) == (whole.kind == Outcome::kHead));
  if (whole.kind != Outcome::kHead) return 0;

  FUZZ_CHECK(split.status == whole.status && split.head_len == whole.head_len &&
             split.refusal == whole.refusal);
  FUZZ_CHECK(whole.head_len <= ConnectReplyReader::kHeaderLimit);
  const std::string_view text = vp::fuzz::AsText(stream);
  FUZZ_CHECK(text.starts_with("HTTP/") && text.size() >= 12);
  int code = 0;
  for (char c : text.substr(9, 3)) {
    FUZZ_CHECK(c >= '0' && c <= '9');
    code = code * 10 + (c - '0');
  }
  FUZZ_CHECK(whole.status == code);
  FUZZ_CHECK(whole.tunnel == (whole.status == 200));
  if (!whole.tunnel) {
    FUZZ_CHECK(whole.refusal.starts_with("proxy error: " + std::to_string(whole.status)));
  }
  return 0;
}
