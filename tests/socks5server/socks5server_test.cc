/*
 * Checks the SOCKS5 server side in two layers. The parsers and reply builders are called directly
 * on byte arrays, mostly through tables that give the input, how the parse ends, the bytes
 * consumed and the exact error text. The later tests run Handshake over a loopback connection:
 * Script plays a list of client steps against it and returns an Outcome holding the result, the
 * bytes the client received and the time taken. Bytes, BytesOf, Cat and AuthMsg build the messages
 * for both layers, so a change in them shifts offsets and trailing-byte counts that the tables
 * spell out as numbers.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <vector>

#include "net/conn.h"
#include "socks5server/server.h"
#include "support/loopback.h"
#include "support/run.h"

namespace vp::socks5server {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using vp::testing::RunCo;

Bytes BytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
// Joins the parts in order; an empty part adds nothing. Taking an initializer_list lets callers
// mix literal byte lists with BytesOf results.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// An RFC 1929 request with the given username and password.
Bytes AuthMsg(std::string_view user, std::string_view pass) {
  // The lengths are cast to one byte, so a string over 255 bytes would announce a wrapped length.
  // AuthMsg("a=b", one NUL) gives 1, 3, 'a', '=', 'b', 1, 0: seven bytes, the count the
  // trailing-data case in the handshake failures relies on.
  return Cat({{0x01, uint8_t(user.size())}, BytesOf(user), {uint8_t(pass.size())}, BytesOf(pass)});
}

// ---- Pure parsers ----

TEST(Socks5ClientParameters, Table) {
  struct Case {
    std::string in;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
    // Empty means the parse must succeed and want is compared; otherwise want is ignored.
    std::string err;
  };
  // Offsets in the messages are zero-based and count the raw input, escapes included: "k=a\b" has
  // its backslash at 3, and the second ';' of "a=b;;c=d" is at 4. A doubled key collects its
  // values in input order, and after the first '=' a further one belongs to the value.
  const Case cases[] = {
      {"", {}, ""},
      {"a=b;c=d", {{"a", {"b"}}, {"c", {"d"}}}, ""},
      {"a=1;a=2", {{"a", {"1", "2"}}}, ""},
      {"a=b=c", {{"a", {"b=c"}}}, ""},
      {"a=", {{"a", {""}}}, ""},
      {"a=;b=", {{"a", {""}}, {"b", {""}}}, ""},
      {"k=x\\;y", {{"k", {"x;y"}}}, ""},
      {"k=x\\\\y", {{"k", {"x\\y"}}}, ""},
      {"k\\=1=2", {{"k=1", {"2"}}}, ""},
      {" k = v ", {{" k ", {" v "}}}, ""},
      {"k=a\\b", {}, "unexpected '\\' at 3"},
      {"a=b;", {}, "unexpected ';' at 3"},
      {";a=b", {}, "unexpected ';' at 0"},
      {"a=b;;c=d", {}, "unexpected ';' at 4"},
      {"=a", {}, "unexpected '=' at 0"},
      {"abc", {}, "final key with no value"},
      {"a=b;c", {}, "final key with no value"},
      {"a=b\\", {}, "underminated escape character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseClientParameters(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // Copied into a vector of pairs so that it compares directly with want. The comparison is
    // ordered, so a new row must list its keys in the order the map iterates them.
    std::vector<std::pair<std::string, std::vector<std::string>>> got(r->Map().begin(),
                                                                      r->Map().end());
    EXPECT_EQ(got, c.want);
  }
}

// How a parse ended, for the tables below.
enum class Parse { kDone, kNeedMore, kFailed };
template <typename T>
Parse OutcomeOf(const ParseResult<T>& r) {
  // Done is tested first, then NeedsMore; whatever is neither counts as failed.
  return r.IsDone() ? Parse::kDone : r.NeedsMore() ? Parse::kNeedMore : Parse::kFailed;
}

TEST(Socks5Greeting, MethodChoice) {
  struct Case {
    Bytes in;
    Parse status;
    // Compared only when the parse is done; in the other rows 0xff is a filler. In a done row 0xff
    // is the answer "no acceptable method", which the parser reports as a value and not as an
    // error, even for a greeting that offers no methods.
    uint8_t method;
    std::string err;
  };
  const Case cases[] = {
      {{5, 2, 0, 2}, Parse::kDone, 0x02, ""},
      {{5, 2, 2, 0}, Parse::kDone, 0x02, ""},
      {{5, 1, 0}, Parse::kDone, 0x00, ""},
      {{5, 1, 1}, Parse::kDone, 0xff, ""},
      {{5, 0}, Parse::kDone, 0xff, ""},
      {{5, 3, 0}, Parse::kNeedMore, 0xff, ""},
      {{5}, Parse::kNeedMore, 0xff, ""},
      {{4, 1, 0}, Parse::kFailed, 0xff, "message field 'version' was 0x04 (expected 0x05)"},
  };
  for (const auto& c : cases) {
    auto g = ParseGreeting(c.in);
    EXPECT_EQ(OutcomeOf(g), c.status);
    if (c.status == Parse::kDone) {
      EXPECT_EQ(g.Value(), c.method);
      EXPECT_EQ(g.Consumed(), c.in.size());
    }
    if (!c.err.empty()) {
      EXPECT_EQ(g.Err().Message(), c.err);
    }
  }
}

TEST(Socks5Auth, CredentialsBecomeArgs) {
  std::string nul(1, '\0');
  // A password that is a single NUL is dropped, leaving "a=b;c=d" as the whole parameter string.
  auto a = ParseAuthRequest(AuthMsg("a=b;c=d", nul));
  ASSERT_EQ(OutcomeOf(a), Parse::kDone);
  EXPECT_EQ(a.Value().Map().at("a"), std::vector<std::string>{"b"});
  EXPECT_EQ(a.Value().Map().at("c"), std::vector<std::string>{"d"});
  // Username and password are joined before parsing, so a value may straddle them: "a=b;c=" and
  // "d" must give the same args as the request above.
  auto b = ParseAuthRequest(AuthMsg("a=b;c=", "d"));
  ASSERT_EQ(OutcomeOf(b), Parse::kDone);
  EXPECT_EQ(b.Value(), a.Value());
  // A NUL byte is only dropped when it is the whole password.
  auto c = ParseAuthRequest(AuthMsg("a=", std::string("x\0", 2)));
  ASSERT_EQ(OutcomeOf(c), Parse::kDone);
  EXPECT_EQ(c.Value().Map().at("a"), std::vector<std::string>{std::string("x\0", 2)});

  struct Bad {
    Bytes in;
    std::string err;
  };
  // A parameter error counts its offset within the joined credentials, not within the message: the
  // backslash is at 3 although three more bytes (version, length and 'k') do not simply precede it
  // on the wire.
  const Bad bad[] = {
      {{0x05, 1, 'a', 1, 'b'}, "message field 'auth version' was 0x05 (expected 0x01)"},
      {{0x01, 0, 1, 'b'}, "username with 0 length"},
      {{0x01, 3, 'a', '=', 'b', 0}, "password with 0 length"},
      {AuthMsg("k=a\\b", nul), "unexpected '\\' at 3"},
  };
  for (const auto& c : bad) {
    auto r = ParseAuthRequest(c.in);
    ASSERT_EQ(OutcomeOf(r), Parse::kFailed);
    EXPECT_EQ(r.Err().Message(), c.err);
  }
  // Announces three username bytes but carries two, so the parser must ask for more instead of
  // failing.
  EXPECT_EQ(OutcomeOf(ParseAuthRequest(Bytes{0x01, 3, 'a', '='})), Parse::kNeedMore);
}

TEST(Socks5Request, Table) {
  struct Case {
    Bytes in;
    Parse status;
    std::string target;
    std::string err;
    // The code for a request that ends here, whether malformed or merely cut short; not looked at
    // when the parse is done.
    ReplyCode reply;
  };
  // The last two bytes are the port, high byte first: 0x01bb is 443.
  const Bytes v4 = {5, 1, 0, 1, 192, 0, 2, 1, 0x01, 0xbb};
  const Bytes v6 = {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80};
  // An IPv4-mapped IPv6 address: the expected text shows the embedded address as a dotted quad but
  // keeps the IPv6 brackets.
  const Bytes mapped = {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3, 0, 80};
  // 11 is the length of "Bridge.Test" and must change with it; 0x2328 is port 9000. The expected
  // target keeps the capitals of the name.
  const Bytes domain = Cat({{5, 1, 0, 3, 11}, BytesOf("Bridge.Test"), {0x23, 0x28}});
  const Case cases[] = {
      {v4, Parse::kDone, "192.0.2.1:443", "", 0},
      {v6, Parse::kDone, "[2001:db8::1]:80", "", 0},
      {mapped, Parse::kDone, "[10.1.2.3]:80", "", 0},
      {domain, Parse::kDone, "Bridge.Test:9000", "", 0},
      {{4, 1, 0, 1}, Parse::kFailed, "", "message field 'version' was 0x04 (expected 0x05)", 0x01},
      {{5, 2, 0, 1}, Parse::kFailed, "", "message field 'command' was 0x02 (expected 0x01)", 0x07},
      {{5, 3, 0, 1}, Parse::kFailed, "", "message field 'command' was 0x03 (expected 0x01)", 0x07},
      {{5, 1, 1, 1}, Parse::kFailed, "", "message field 'reserved' was 0x01 (expected 0x00)", 0x01},
      {{5, 1, 0, 2}, Parse::kFailed, "", "unsupported address type 0x02", 0x08},
      {{5, 1, 0, 3, 0}, Parse::kFailed, "", "domain name with 0 length", 0x01},
      // Waiting for CMD: a failed read is answered "command not supported".
      {{5}, Parse::kNeedMore, "", "", 0x07},
      {{5, 1, 0, 1, 192, 0}, Parse::kNeedMore, "", "", 0x01},
  };
  for (const auto& c : cases) {
    auto q = ParseRequest(c.in);
    SCOPED_TRACE(c.target + c.err);
    EXPECT_EQ(OutcomeOf(q), c.status);
    if (c.status == Parse::kDone) {
      EXPECT_EQ(q.Value(), c.target);
      EXPECT_EQ(q.Consumed(), c.in.size());
    } else {
      // The reply is worked out from the same bytes the parser saw, so it depends on how far the
      // request got: {5} alone gives 0x07, while a request cut off inside its address gives 0x01.
      EXPECT_EQ(RequestFailureReply(c.in), c.reply);
    }
    if (!c.err.empty()) {
      EXPECT_EQ(q.Err().Message(), c.err);
    }
  }
}

TEST(Socks5Request, Ipv6TextIsCanonical) {
  // RFC 5952 section 4: longest zero run shortened, first on a tie, a
  // single zero group kept, lower case.
  auto text = [](std::initializer_list<uint16_t> w) {
    // Eight groups fill the array exactly; a ninth would write past its end.
    std::array<uint8_t, 16> a{};
    size_t i = 0;
    for (uint16_t x : w) {
      // High byte first, so 0x2001 becomes 0x20, 0x01.
      a[i++] = uint8_t(x >> 8);
      a[i++] = uint8_t(x);
    }
    return Ipv6String(a);
  };
  EXPECT_EQ(text({0, 0, 0, 0, 0, 0, 0, 0}), "::");
  EXPECT_EQ(text({0, 0, 0, 0, 0, 0, 0, 1}), "::1");
  EXPECT_EQ(text({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1");
  // Zero runs of two and three groups: the longer one is shortened although it comes second.
  EXPECT_EQ(text({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1");
  EXPECT_EQ(text({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1");
  EXPECT_EQ(text({0xfe80, 0, 0, 0, 0, 0, 0, 0}), "fe80::");
  EXPECT_EQ(text({0x2001, 0xDB8, 0xABCD, 0, 0, 0, 0, 0xEF}), "2001:db8:abcd::ef");
}

TEST(Socks5Reply, ExactBytesAndCodes) {
  auto m = ReplyMessage(kReplyConnectionRefused);
  // Version, reply code, reserved byte, address type 1 (IPv4), then four address bytes and two
  // port bytes, all zero.
  EXPECT_EQ(Bytes(m.begin(), m.end()), (Bytes{5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));

  // Builds the nested shape the mapping looks for: a "dial" error around a "connect" error around
  // the errno.
  auto dial_err = [](int e) {
    return Error::Op("dial", "tcp", "", "192.0.2.1:443",
                     Error::Op("connect", "", "", "", Error::FromErrno(e)));
  };
  EXPECT_EQ(ErrorToReplyCode(Error("handshake failed")), kReplyGeneralFailure);
  // The errno alone is not enough: the same ECONNREFUSED gives "connection refused" below, once it
  // is wrapped as a failed dial.
  EXPECT_EQ(ErrorToReplyCode(Error::FromErrno(ECONNREFUSED)), kReplyGeneralFailure);
  EXPECT_EQ(ErrorToReplyCode(Error::Op("dial", "tcp", "", "x", Error("proxy error: 407"))),
            kReplyGeneralFailure);
  EXPECT_EQ(ErrorToReplyCode(dial_err(EADDRNOTAVAIL)), kReplyAddressNotSupported);
  EXPECT_EQ(ErrorToReplyCode(dial_err(ENETUNREACH)), kReplyNetworkUnreachable);
  EXPECT_EQ(ErrorToReplyCode(dial_err(EHOSTUNREACH)), kReplyHostUnreachable);
  EXPECT_EQ(ErrorToReplyCode(dial_err(ECONNREFUSED)), kReplyConnectionRefused);
  EXPECT_EQ(ErrorToReplyCode(dial_err(ECONNRESET)), kReplyConnectionRefused);
  EXPECT_EQ(ErrorToReplyCode(dial_err(ETIMEDOUT)), kReplyTtlExpired);
  // An errno without a reply code of its own falls back to the general failure.
  EXPECT_EQ(ErrorToReplyCode(dial_err(EPERM)), kReplyGeneralFailure);
}

// ---- Over a socket ----

// One step of a scripted client: bytes to send, then how many answer bytes
// to read before the next step.
struct Step {
  Bytes send;
  // With 0 the next step follows at once; after the last step the client reads to the end anyway.
  size_t answer = 0;
  bool hang_up = false;  // close the connection after sending
};

struct Outcome {
  // What the handshake produced; the Request itself (and its connection)
  // must not outlive the io_context it ran on.
  struct Parsed {
    std::string target;
    vp::Args args;
  };
  // Starts as a failure, so an Outcome that was never filled in cannot pass for a successful
  // handshake.
  Result<Parsed> result = Fail("not run");
  Bytes received;  // everything the client got until the server closed
  // Time spent inside Handshake alone, without the reply and the closing.
  net::Clock::duration took{};
};

// Runs Handshake on one end of a loopback pair while a scripted client
// drives the other. On success the server replies 0x00, sends "hello" over
// the raw connection and closes.
Outcome Script(std::vector<Step> steps) {
  return RunCo([](std::vector<Step> steps) -> asio::awaitable<Outcome> {
    using namespace asio::experimental::awaitable_operators;
    auto [c, s] = co_await vp::testing::LoopbackPair();
    // The connection comes in as a parameter, not a capture: a coroutine keeps its parameters in
    // its own frame, while captures live in the lambda object and last only as long as that does.
    // The client below takes its arguments the same way.
    auto server =
        [](net::ConnPtr s) -> asio::awaitable<std::pair<Result<Request>, net::Clock::duration>> {
      auto t0 = net::Clock::now();
      auto r = co_await Handshake(s);
      auto took = net::Clock::now() - t0;
      // Nothing is written here on failure, so a refusal that shows up in the client's bytes was
      // sent by Handshake itself.
      if (r) {
        EXPECT_TRUE(co_await r->Reply(kReplySucceeded));
        const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
        EXPECT_TRUE(co_await s->Write(hello));
      }
      // Needed on both outcomes: the client reads until the connection ends and would otherwise
      // keep waiting.
      s->Close();
      co_return std::pair{std::move(r), took};
    };
    auto client = [](net::ConnPtr c, std::vector<Step> steps) -> asio::awaitable<Bytes> {
      Bytes got;
      for (const auto& st : steps) {
        // A failed write ends the script but not the reading, so an answer the server sent before
        // closing is still collected.
        if (!st.send.empty() && !(co_await c->Write(st.send))) break;
        if (st.hang_up) {
          c->Close();
          // Returns without reading on, so received holds just the answers taken in earlier steps.
          co_return got;
        }
        if (st.answer == 0) continue;
        Bytes part(st.answer);
        // If the stream ends early, the bytes in part are left out of got; an answer count larger
        // than what the server sends therefore loses data from received.
        if (!(co_await net::ReadFull(*c, part))) break;
        got.insert(got.end(), part.begin(), part.end());
      }
      Bytes rest = co_await vp::testing::ReadToEnd(*c);
      got.insert(got.end(), rest.begin(), rest.end());
      c->Close();
      co_return got;
    };
    // Runs both ends at the same time and waits for both; one after the other would hang, as each
    // waits for the other's bytes.
    auto [srv, got] = co_await (server(s) && client(c, std::move(steps)));
    Outcome o;
    if (srv.first) {
      o.result = Outcome::Parsed{srv.first->target, srv.first->args};
    } else {
      o.result = Fail(srv.first.error());
    }
    o.received = std::move(got);
    o.took = srv.second;
    co_return o;
  }(std::move(steps)));
}

// Offers one method, 2 (username and password), so the credentials step must follow.
const Bytes kGreetUserPass = {5, 1, 2};
const Bytes kRequest = {5, 1, 0, 1, 192, 0, 2, 1, 0x01, 0xbb};
// Stands for "no password": a zero-length password is refused by the parser, and a lone NUL is
// dropped.
const std::string kNul(1, '\0');

TEST(Socks5Handshake, CredentialsThenReplyThenRawBytes) {
  // The first two steps wait for their two-byte answers, {5, 2} and {1, 0}, because sending ahead
  // counts as trailing data. The last asks for 0 and leaves the ten reply bytes and "hello" to the
  // final read.
  auto o = Script({{kGreetUserPass, 2}, {AuthMsg("k=x\\;y;n=1", kNul), 2}, {kRequest, 0}});
  ASSERT_TRUE(o.result.has_value()) << o.result.error().Message();
  EXPECT_EQ(o.result->target, "192.0.2.1:443");
  EXPECT_EQ(o.result->args.Map().at("k"), std::vector<std::string>{"x;y"});
  EXPECT_EQ(o.result->args.Map().at("n"), std::vector<std::string>{"1"});
  EXPECT_EQ(o.received, Cat({{5, 2, 1, 0}, {5, 0, 0, 1, 0, 0, 0, 0, 0, 0}, BytesOf("hello")}));
}

TEST(Socks5Handshake, MessagesSplitAcrossSegments) {
  std::vector<Step> steps = {{{5}, 0}, {{1, 0}, 2}};
  // One write per byte, so the handshake has to keep partial input and parse again as more
  // arrives.
  for (uint8_t b : kRequest) steps.push_back({{b}, 0});
  auto o = Script(steps);
  ASSERT_TRUE(o.result.has_value()) << o.result.error().Message();
  // Method 0 skips the credentials, so there is nothing to take args from.
  EXPECT_TRUE(o.result->args.Empty());
  EXPECT_EQ(o.received, Cat({{5, 0}, {5, 0, 0, 1, 0, 0, 0, 0, 0, 0}, BytesOf("hello")}));
}

TEST(Socks5Handshake, FailuresAndWhatTheClientGets) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string err;
    Bytes received;
  };
  // The received bytes show how far the exchange got. Credentials sent along with the greeting
  // still get the method answer {5, 2} before the seven extra bytes are refused; data after the
  // request gets no reply beyond {5, 2, 1, 0}. A refused command or address type gets a full
  // ten-byte reply after {5, 0}, with code 7 or 8.
  const Case cases[] = {
      {"trailing data after the request",
       {{kGreetUserPass, 2}, {AuthMsg("a=b", kNul), 2}, {Cat({kRequest, BytesOf("early")}), 0}},
       "read buffer has 5 bytes of trailing data",
       {5, 2, 1, 0}},
      {"auth sent with the greeting",
       {{Cat({kGreetUserPass, AuthMsg("a=b", kNul)}), 0}},
       "read buffer has 7 bytes of trailing data",
       {5, 2}},
      {"bad escape in the credentials",
       {{kGreetUserPass, 2}, {AuthMsg("k=a\\b", kNul), 0}},
       "unexpected '\\' at 3",
       {5, 2, 1, 1}},
      {"bad version", {{{4, 1, 0}, 0}}, "message field 'version' was 0x04 (expected 0x05)", {}},
      {"no acceptable method", {{{5, 1, 1}, 0}}, "no acceptable authentication methods", {5, 0xff}},
      {"BIND command",
       {{{5, 1, 0}, 2}, {{5, 2, 0, 1, 1, 2, 3, 4, 0, 1}, 0}},
       "message field 'command' was 0x02 (expected 0x01)",
       {5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"unknown address type",
       {{{5, 1, 0}, 2}, {{5, 1, 0, 2, 1, 2, 3, 4, 0, 1}, 0}},
       "unsupported address type 0x02",
       {5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"disconnect mid-greeting", {{{5, 3, 0}, 0, true}}, "EOF", {}},
      {"disconnect mid-auth", {{kGreetUserPass, 2}, {{1, 3, 'a'}, 0, true}}, "EOF", {5, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Script(c.steps);
    ASSERT_FALSE(o.result.has_value());
    EXPECT_EQ(o.result.error().Message(), c.err);
    EXPECT_EQ(o.received, c.received);
  }
}

TEST(Socks5Handshake, SilentClientIsDroppedAfterFiveSeconds) {
  // After one byte the client only waits for the connection to end, so nothing but the handshake's
  // own time limit can finish the test.
  auto o = Script({{{5}, 0}});
  ASSERT_FALSE(o.result.has_value());
  EXPECT_TRUE(o.result.error().Timeout()) << o.result.error().Message();
  // Leaves 100 ms below the five seconds for timer differences; the wider upper bound allows for a
  // slow machine.
  EXPECT_GE(o.took, 4900ms);
  EXPECT_LT(o.took, 8s);
  EXPECT_TRUE(o.received.empty());
}

}  // namespace
}  // namespace vp::socks5server
