// The SOCKS5 messages Tor sends to the client listener (greeting, RFC 1929
// credentials carrying the transport arguments, CONNECT request), as any
// local process may send them.
//
// Each parser reads one message from the front of the input. When it
// reports a whole message of n bytes, that message must be all it looked
// at: the same n bytes alone give the same result, and every shorter
// prefix asks for more.
#include <string>

#include "fuzz/fuzz_input.h"
#include "socks5server/wire.h"

namespace {

namespace socks5 = vp::socks5server;

template <typename Result>
void CheckCommon(const Result& r, std::span<const uint8_t> buf) {
  FUZZ_CHECK(r.NeedsMore() + r.IsDone() + r.Failed() == 1);
  if (r.IsDone()) FUZZ_CHECK(r.Consumed() > 0 && r.Consumed() <= buf.size());
}

// `same` compares what two results of the parser say about the message.
template <typename ParseFn, typename Same>
void CheckFraming(ParseFn parse, std::span<const uint8_t> buf, Same same) {
  auto r = parse(buf);
  CheckCommon(r, buf);
  if (!r.IsDone()) {
    // Failed or not yet: a longer input cannot turn a failure into a message.
    return;
  }
  auto alone = parse(buf.first(r.Consumed()));
  FUZZ_CHECK(alone.IsDone() && alone.Consumed() == r.Consumed() && same(r.Value(), alone.Value()));
  for (size_t n = 0; n < r.Consumed(); ++n) {
    auto part = parse(buf.first(n));
    CheckCommon(part, buf.first(n));
    FUZZ_CHECK(part.NeedsMore());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> buf(data, size);
  CheckFraming(socks5::ParseGreeting, buf, [](uint8_t a, uint8_t b) { return a == b; });
  CheckFraming(socks5::ParseAuthRequest, buf,
               [](const vp::Args& a, const vp::Args& b) { return a == b; });
  CheckFraming(socks5::ParseRequest, buf,
               [](const std::string& a, const std::string& b) { return a == b && !a.empty(); });

  auto g = socks5::ParseGreeting(buf);
  if (g.IsDone()) {
    FUZZ_CHECK(g.Value() == socks5::kAuthNoneRequired ||
               g.Value() == socks5::kAuthUsernamePassword ||
               g.Value() == socks5::kAuthNoAcceptableMethods);
  }
  auto q = socks5::ParseRequest(buf);
  if (q.Failed()) {
    FUZZ_CHECK(socks5::RequestFailureReply(buf) != socks5::kReplySucceeded);
  }
  return 0;
}
