// The SOCKS5 messages Tor sends to the client listener (greeting, RFC 1929
// credentials carrying the transport arguments, CONNECT request), as any
// local process may send them.
//
// Each parser reads one message from the front of the input. When it
// reports a whole message of n bytes, that message must be all it looked
// at: the same n bytes alone give the same result, and every shorter
// prefix asks for more.
#include <string>

#include "common/socks5/socks5.h"
#include "fuzz/fuzz_input.h"

namespace {

namespace socks5 = vp::common::socks5;
using socks5::Parse;

template <typename Result>
void CheckCommon(const Result& r, std::span<const uint8_t> buf) {
  FUZZ_CHECK(r.consumed <= buf.size());
  FUZZ_CHECK((r.status == Parse::Failed) == r.err.has_value());
  FUZZ_CHECK((r.status == Parse::Done) == (r.consumed > 0));
}

// `same` compares what two results of the parser say about the message.
template <typename ParseFn, typename Same>
void CheckFraming(ParseFn parse, std::span<const uint8_t> buf, Same same) {
  auto r = parse(buf);
  CheckCommon(r, buf);
  if (r.status != Parse::Done) {
    // Failed or not yet: a longer input cannot turn a failure into a message.
    return;
  }
  auto alone = parse(buf.first(r.consumed));
  FUZZ_CHECK(alone.status == Parse::Done && alone.consumed == r.consumed && same(r, alone));
  for (size_t n = 0; n < r.consumed; ++n) {
    auto part = parse(buf.first(n));
    CheckCommon(part, buf.first(n));
    FUZZ_CHECK(part.status == Parse::NeedMore);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> buf(data, size);
  CheckFraming(socks5::parseGreeting, buf,
               [](const auto& a, const auto& b) { return a.method == b.method; });
  CheckFraming(socks5::parseAuthRequest, buf,
               [](const auto& a, const auto& b) { return a.args == b.args; });
  CheckFraming(socks5::parseRequest, buf, [](const auto& a, const auto& b) {
    return a.target == b.target && !a.target.empty();
  });

  auto g = socks5::parseGreeting(buf);
  if (g.status == Parse::Done) {
    FUZZ_CHECK(g.method == socks5::authNoneRequired || g.method == socks5::authUsernamePassword ||
               g.method == socks5::authNoAcceptableMethods);
  }
  auto q = socks5::parseRequest(buf);
  if (q.status == Parse::Failed) {
    FUZZ_CHECK(q.reply != socks5::ReplySucceeded);
  }
  return 0;
}
