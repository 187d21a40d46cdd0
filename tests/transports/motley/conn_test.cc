// motley connections against the tests' own bridge, over in-memory streams.
#include "transports/motley/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>

#include "common/drbg/drbg.h"
#include "common/probdist/probdist.h"
#include "core/base32.h"
#include "crypto/random.h"
#include "support/memconn.h"
#include "support/process.h"
#include "support/run.h"
#include "support/stream.h"
#include "test_server.h"
#include "transports/motley/motley.h"

namespace vp::transports::motley {
namespace {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::B;
using testing::Bytes;
using testing::Hello;
using testing::ReplyOptions;
using testing::TestServer;
using testing::TestSession;
using testing::WireLog;
using vp::testing::ReadN;
using vp::testing::RunCo;

// Gives each test a fresh random secret, the matching password argument and a factory whose ticket
// file lives in a scratch directory of its own. Tests hand the same secret to a TestServer, so
// both ends agree without further setup.
class MotleyConnTest : public ::testing::Test {
 protected:
  // The secret comes first because the password is its Base32 form. The factory is made while the
  // directory is still empty, so it starts without tickets.
  void SetUp() override {
    crypto::RandomBytes(k_b_);
    args_.Add("password", Base32Encode(k_b_));
    auto f = NewTransport()->ClientFactory(dir_.Path());
    ASSERT_TRUE(f.has_value());
    factory_ = *f;
  }
  // Dials the server through the factory, logging the client's wire.
  asio::awaitable<Result<net::ConnPtr>> Dial(const TestServer& server,
                                             std::shared_ptr<WireLog> log) {
    return DialThrough(server.Addr(), testing::RecordingDialer(server.Dialer(), std::move(log)));
  }
  // The same over a stream whose faults `pipe` scripts.
  asio::awaitable<Result<net::ConnPtr>> Dial(const TestServer& server, std::shared_ptr<WireLog> log,
                                             const vp::testing::MemPipeOptions& pipe) {
    return DialThrough(server.Addr(),
                       testing::RecordingDialer(server.Dialer(pipe), std::move(log)));
  }
  // The parameters are taken by value because the Dial overloads return this coroutine before it
  // has run; references to their temporaries would dangle by the time it does.
  asio::awaitable<Result<net::ConnPtr>> DialThrough(std::string addr, net::DialFunc dial) {
    auto parsed = factory_->ParseArgs(args_);
    if (!parsed) co_return Fail(parsed.error());
    co_return co_await factory_->Dial("tcp", addr, dial, *parsed);
  }

  // An empty string means there is no file, while "{}" means a store was written and holds no
  // ticket. The tests rely on the difference.
  std::string TicketFile() const {
    return vp::testing::ReadWholeFile(dir_.Join(kTicketFileName)).value_or("");
  }

  vp::testing::ScratchDir dir_;
  testing::Secret k_b_;
  Args args_;
  base::ClientFactoryPtr factory_;
};

TEST_F(MotleyConnTest, UniformDhHandshakeThenDataBothWays) {
  // The lambda is a temporary that lives until RunCo returns, so the coroutine may use its
  // captures. Kept beyond this statement, the coroutine would refer to a destroyed closure.
  RunCo([this]() -> asio::awaitable<void> {
    TestServer server(co_await asio::this_coro::executor, k_b_, TestServer::Wire::kMemory);
    auto log = std::make_shared<WireLog>();
    const auto started = net::Clock::now();
    // Both sides have to run at once, since the client waits for the reply and the server for the
    // hello. They report failure in their results, so each is checked afterwards.
    auto [c, s] = co_await (Dial(server, log) && server.AcceptAndReply());
    CO_ASSERT(c.has_value() && s.has_value());
    auto& session = **s;
    // The handshake ran under its own 60-second deadline, cleared after.
    CO_ASSERT(log->deadlines.size() == 2);
    // The deadline was computed at some moment between started and now, so it must lie between
    // these two times plus 60 seconds.
    EXPECT_GE(log->deadlines[0], started + 60s);
    EXPECT_LE(log->deadlines[0], net::Clock::now() + 60s);
    EXPECT_EQ(log->deadlines[1], net::kNoDeadline);
    EXPECT_EQ(session.ClientHello().kind, Hello::kUniformDh);
    CO_ASSERT(log->writes.size() == 1);
    EXPECT_EQ(log->writes[0], session.ClientHello().length);
    // The hello leaves in one write. With the padding limit checked below, it is at most 224 +
    // 1308 = 1532 bytes.
    EXPECT_EQ(log->writes[0], 224 + session.ClientHello().pad_len);
    EXPECT_LE(session.ClientHello().pad_len, 1308u);

    // Each write leaves as one burst on the wire, whatever its size.
    Bytes big(5000);
    crypto::RandomBytes(big);
    // Covers a message that fits one packet, one that needs several, and an empty one, which must
    // still produce a burst.
    for (const Bytes& msg : {B("ping"), big, Bytes{}}) {
      const size_t before = log->writes.size();
      auto w = co_await (*c)->Write(msg);
      CO_ASSERT(w.has_value() && *w == msg.size());
      CO_ASSERT(log->writes.size() == before + 1);
      // A packet carries at most 1427 bytes and adds 21. For 5000 bytes, 5000 / 1427 + 1 is 4
      // packets, so the burst has at least 5084 bytes; "ping" needs at least 25 and an empty write
      // 21. Padding may add more, hence the lower bound.
      EXPECT_GE(log->writes.back(), msg.size() + 21 * (msg.size() / 1427 + 1));
      if (!msg.empty()) {
        EXPECT_EQ(co_await session.ReadData(msg.size()), msg);
      }
    }

    CO_ASSERT((co_await session.Send(session.Codec().Packet(0x01, B("pong")))).has_value());
    EXPECT_EQ(co_await ReadN(**c, 4), B("pong"));
    // The data arrives as several packets, and ReadN joins them again across as many reads as it
    // takes.
    CO_ASSERT((co_await session.Send(session.Codec().Data(big))).has_value());
    EXPECT_EQ(co_await ReadN(**c, big.size()), big);

    // The handshake could set a deadline on the stream below, but the finished connection refuses
    // every one tried here, even one that means no deadline.
    auto d = (*c)->SetDeadline(net::Clock::now());
    CO_ASSERT(!d.has_value());
    EXPECT_EQ(d.error().Message(), "motley: operation not supported");
    EXPECT_FALSE((*c)->SetReadDeadline(net::kNoDeadline).has_value());
    EXPECT_FALSE((*c)->SetWriteDeadline(net::kNoDeadline).has_value());
    // Close reaches the bridge once the padding of the last burst is read.
    (*c)->Close();
    uint8_t buf[4096];
    Result<size_t> r = size_t{0};
    // Stops at the first error. The limit of ten reads makes the test fail, not loop on, if data
    // keeps coming.
    for (int i = 0; i < 10 && r; ++i) r = co_await session.Conn()->Read(buf);
    CO_ASSERT(!r.has_value());
    EXPECT_TRUE(r.error().Is(kErrEof));
  }());
}

TEST_F(MotleyConnTest, ReplyDeliveredOneByteAtATime) {
  RunCo([this]() -> asio::awaitable<void> {
    TestServer server(co_await asio::this_coro::executor, k_b_, TestServer::Wire::kMemory);
    auto log = std::make_shared<WireLog>();
    ReplyOptions opts;
    // A fixed padding length makes the size of the reply, and so the number of reads, known in
    // advance.
    opts.pad_len = 40;
    vp::testing::MemPipeOptions trickle;
    // Each read on the client's side returns at most one byte.
    trickle.to_client.max_chunk = 1;
    auto [c, s] = co_await (Dial(server, log, trickle) && server.AcceptAndReply(opts));
    CO_ASSERT(c.has_value() && s.has_value());
    // The sum is 264, one read for each byte of the reply. The client therefore has to find the
    // end of the reply in pieces and stop exactly there; one read more would have waited for data
    // not yet sent.
    EXPECT_EQ(log->reads, 192u + 40 + 32);
    // The packet layer copes with the same trickle.
    CO_ASSERT((co_await (*s)->Send((*s)->Codec().Packet(0x01, B("slowly"), 3))).has_value());
    EXPECT_EQ(co_await ReadN(**c, 6), B("slowly"));
  }());
}

TEST_F(MotleyConnTest, BadRepliesFailTheDialAndCloseTheConnection) {
  struct Case {
    const char* name;
    ReplyOptions opts;
  } cases[] = {
      {"no mark in 1532 bytes", {.no_mark = true}},
      {"wrong MAC", {.bad_mac = true}},
      {"MAC for the next hour", {.hour_offset = 1}},
      {"MAC for the previous hour", {.hour_offset = -1}},
  };
  // Each case gets its own server and connection, because the failed dial closes the stream.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> asio::awaitable<void> {
      TestServer server(co_await asio::this_coro::executor, k_b_, TestServer::Wire::kMemory);
      auto log = std::make_shared<WireLog>();
      auto [c, s] = co_await (Dial(server, log) && server.AcceptAndReply(tc.opts));
      // The server's half succeeds, so the failure comes from the client's check of the reply.
      CO_ASSERT(!c.has_value() && s.has_value());
      // All the cases give the same error, including a MAC only one hour off in either direction:
      // the client accepts no neighbouring hour.
      EXPECT_EQ(c.error(), kErrInvalidHandshake);
      EXPECT_EQ(c.error().Message(), "invalid handshake");
      uint8_t buf[16];
      // The very first read finds the end of the stream, so the client sent nothing after its
      // hello and closed the connection.
      auto r = co_await (*s)->Conn()->Read(buf);
      CO_ASSERT(!r.has_value());
      EXPECT_TRUE(r.error().Is(kErrEof));
    }());
  }
}

TEST_F(MotleyConnTest, ServerHangingUpFailsTheDial) {
  RunCo([this]() -> asio::awaitable<void> {
    TestServer server(co_await asio::this_coro::executor, k_b_, TestServer::Wire::kMemory);
    // Accepts the connection and closes it without a reply. It returns a Result so that it can be
    // joined with the dial as the normal server half is.
    auto hang_up = [&]() -> asio::awaitable<Result<void>> {
      auto s = co_await server.Accept();
      if (!s) co_return Fail(s.error());
      (*s)->Conn()->Close();
      co_return Result<void>{};
    };
    auto [c, s] = co_await (Dial(server, std::make_shared<WireLog>()) && hang_up());
    CO_ASSERT(!c.has_value());
    // The stream's own error comes through; a missing reply is not reported as an invalid
    // handshake.
    EXPECT_TRUE(c.error().Is(kErrEof)) << c.error().Message();
  }());
}

TEST_F(MotleyConnTest, BytesAfterTheReplyAreTheFirstPacket) {
  RunCo(
      [this]() -> asio::awaitable<void> {
        TestServer server(co_await asio::this_coro::executor, k_b_, TestServer::Wire::kMemory);
        auto log = std::make_shared<WireLog>();
        auto serve = [&]() -> asio::awaitable<Result<Bytes>> {
          auto s = co_await server.Accept();
          if (!s) co_return Fail(s.error());
          // The reply and a packet in one write; then nothing until the
          // client answers, so the packet must be decoded from what the
          // handshake already read.
          if (auto r = co_await (*s)->Reply({}, (*s)->Codec().Packet(0x01, B("first"))); !r) {
            co_return Fail(r.error());
          }
          co_return co_await (*s)->ReadData(6);
        };
        // The client must read before it writes. If the bytes after the reply were lost, it would
        // wait for "first" while the server waited for "answer", and the test would run into its
        // time limit.
        auto client = [&]() -> asio::awaitable<Result<Bytes>> {
          auto c = co_await Dial(server, log);
          if (!c) co_return Fail(c.error());
          auto got = co_await ReadN(**c, 5);
          if (!got) co_return Fail(got.error());
          if (auto w = co_await (*c)->Write(B("answer")); !w) co_return Fail(w.error());
          co_return *got;
        };
        auto [got, answer] = co_await (client() && serve());
        EXPECT_EQ(got, B("first"));
        EXPECT_EQ(answer, B("answer"));
      }(),
      5s);
}

TEST_F(MotleyConnTest, TicketIsStoredAndRedeemedOnce) {
  RunCo([this]() -> asio::awaitable<void> {
    TestServer server(co_await asio::this_coro::executor, k_b_, TestServer::Wire::kMemory);
    const int64_t before = UnixNow();
    {
      // The scope ends this first connection before the ticket it received is used.
      auto [c, s] = co_await (Dial(server, std::make_shared<WireLog>()) && server.AcceptAndReply());
      CO_ASSERT(c.has_value() && s.has_value());
      Bytes wire = (*s)->IssueTicket();
      Bytes data = (*s)->Codec().Packet(0x01, B("x"));
      // The ticket goes ahead of one data byte in the same write. Packets are handled in order, so
      // once "x" has been read the ticket has been processed too.
      wire.insert(wire.end(), data.begin(), data.end());
      CO_ASSERT((co_await (*s)->Send(wire)).has_value());
      EXPECT_EQ(co_await ReadN(**c, 1), B("x"));
    }
    // The file holds exactly one member for the bridge.
    const std::string text = TicketFile();
    // The text is compared piece by piece, because the ticket and the time differ on every run.
    const std::string head = "{\"" + server.Addr() + "\":{\"key-ticket\":\"";
    CO_ASSERT(text.starts_with(head));
    // Base32 turns 144 bytes into 29 groups of 8 characters, which is 232. The last group holds
    // only 4 bytes and so ends in a single '='.
    const size_t key_end = head.size() + 232;
    EXPECT_EQ(text[key_end - 1], '=');
    CO_ASSERT(text.substr(key_end, 13) == "\",\"issuedAt\":");
    // stoll stops at the closing brace after the digits.
    const int64_t issued_at = std::stoll(text.substr(key_end + 13));
    EXPECT_GE(issued_at, before);
    EXPECT_LE(issued_at, UnixNow());
    EXPECT_EQ(text.substr(text.size() - 2), "}}");
    // The file holds key material, so only its owner may read or write it.
    EXPECT_EQ(fs::status(dir_.Join(kTicketFileName)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Two connections back to back: one opens with the ticket, the other
    // finds none and runs the key exchange.
    auto log_a = std::make_shared<WireLog>(), log_b = std::make_shared<WireLog>();
    // All four run together, so both dials look for the ticket while neither handshake need be
    // finished. This is what tests that one ticket cannot be used twice.
    auto [a, b, sa, sb] = co_await (Dial(server, log_a) && Dial(server, log_b) &&
                                    server.AcceptAndReply() && server.AcceptAndReply());
    CO_ASSERT(a.has_value() && b.has_value() && sa.has_value() && sb.has_value());
    // Exactly one of the two may have used the ticket; which one is left open.
    CO_ASSERT(((*sa)->ClientHello().kind == Hello::kTicket) !=
              ((*sb)->ClientHello().kind == Hello::kTicket));
    auto& ticket_session = (*sa)->ClientHello().kind == Hello::kTicket ? *sa : *sb;
    // This pairs sa with log_a and sb with log_b, so it depends on the server accepting the
    // connections in the order they were dialled.
    auto& ticket_log = (*sa)->ClientHello().kind == Hello::kTicket ? *log_a : *log_b;
    // Whichever client won the ticket wrote its hello and never read.
    EXPECT_EQ(ticket_log.reads, 0u);
    CO_ASSERT(ticket_log.writes.size() == 1);
    // The largest ticket hello is 144 + 1388 = 1532 bytes, the same limit as for the key exchange.
    EXPECT_EQ(ticket_log.writes[0], 144 + ticket_session->ClientHello().pad_len);
    EXPECT_LE(ticket_session->ClientHello().pad_len, 1388u);
    // The file was rewritten when the ticket was taken, so a later run could not use it again
    // either.
    EXPECT_EQ(TicketFile(), "{}");
    EXPECT_EQ(server.IssuedTickets(), 0u);

    // The ticket's keys carry data both ways.
    auto& ticket_conn = (*sa)->ClientHello().kind == Hello::kTicket ? *a : *b;
    CO_ASSERT((co_await ticket_conn->Write(B("via ticket"))).has_value());
    EXPECT_EQ(co_await ticket_session->ReadData(10), B("via ticket"));
    CO_ASSERT(
        (co_await ticket_session->Send(ticket_session->Codec().Packet(1, B("ok")))).has_value());
    EXPECT_EQ(co_await ReadN(*ticket_conn, 2), B("ok"));
  }());
}

TEST_F(MotleyConnTest, ExpiredTicketFallsBackToUniformDh) {
  int64_t now = UnixNow();
  auto store = TicketStore::Load(dir_.Path(), [&now] { return now; });
  ASSERT_TRUE(store.has_value());
  RunCo([&]() -> asio::awaitable<void> {
    TestServer server(co_await asio::this_coro::executor, k_b_, TestServer::Wire::kMemory);
    Bytes raw(144, 7);
    (*store)->StoreTicket(server.Addr(), raw);
    now += 604800;
    auto ca = NewClientArgs(args_);
    CO_ASSERT(ca.has_value());
    auto connect = [&]() -> asio::awaitable<Result<std::shared_ptr<Conn>>> {
      auto raw = co_await server.Dialer()("tcp", server.Addr());
      if (!raw) co_return Fail(raw.error());
      co_return co_await Conn::NewClient(*raw, *store, *ca);
    };
    auto [c, s] = co_await (connect() && server.AcceptAndReply());
    CO_ASSERT(c.has_value() && s.has_value());
    EXPECT_EQ((*s)->ClientHello().kind, Hello::kUniformDh);
  }());
  EXPECT_EQ(TicketFile(), "{}");
  auto again = (*store)->GetTicket("127.0.0.1:1");
  EXPECT_TRUE(again.has_value() && !again->has_value());
}

TEST_F(MotleyConnTest, InvalidPacketEndsReadingAfterTheGoodData) {
  RunCo([this]() -> asio::awaitable<void> {
    TestServer server(co_await asio::this_coro::executor, k_b_, TestServer::Wire::kMemory);
    auto [c, s] = co_await (Dial(server, std::make_shared<WireLog>()) && server.AcceptAndReply());
    CO_ASSERT(c.has_value() && s.has_value());
    Bytes wire = (*s)->Codec().Packet(0x01, B("good"));
    // Both packets are encoded in the order they are sent and travel in one write, so the client
    // may meet the bad one while it still holds data to deliver.
    Bytes bad = (*s)->Codec().Packet(0x03, B("bad"));
    wire.insert(wire.end(), bad.begin(), bad.end());
    CO_ASSERT((co_await (*s)->Send(wire)).has_value());
    uint8_t buf[64];
    auto r = co_await (*c)->Read(buf);
    CO_ASSERT(r.has_value());
    // The good data is returned first, and the error is kept for the next read.
    EXPECT_EQ(Bytes(buf, buf + *r), B("good"));
    r = co_await (*c)->Read(buf);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().Message(), "motley: invalid packet");
    // The failure is lasting: a further read does not skip the bad packet and carry on.
    EXPECT_FALSE((co_await (*c)->Read(buf)).has_value());
  }());
}

TEST_F(MotleyConnTest, BridgeClosingEndsTheStreamAfterItsData) {
  RunCo([this]() -> asio::awaitable<void> {
    TestServer server(co_await asio::this_coro::executor, k_b_, TestServer::Wire::kMemory);
    auto [c, s] = co_await (Dial(server, std::make_shared<WireLog>()) && server.AcceptAndReply());
    CO_ASSERT(c.has_value() && s.has_value());
    CO_ASSERT((co_await (*s)->Send((*s)->Codec().Data(B("last words")))).has_value());
    (*s)->Conn()->Close();
    // The close follows the data at once, yet everything sent before it must be delivered before
    // the reader sees the end.
    EXPECT_EQ(co_await ReadN(**c, 10), B("last words"));
    uint8_t buf[16];
    auto r = co_await (*c)->Read(buf);
    CO_ASSERT(!r.has_value());
    EXPECT_TRUE(r.error().Is(kErrEof));
  }());
}

// A seed whose distribution has a single value, so that every burst made
// from it has one known length.
std::pair<Bytes, int64_t> SingleValueSeed() {
  for (uint32_t i = 0; i < 3000; ++i) {
    Bytes seed(32, 0);
    for (int j = 0; j < 4; ++j) seed[j] = static_cast<uint8_t>(i >> (8 * j));
    common::probdist::WeightedDist d(*common::drbg::SeedFromBytes(seed), 21, 1448,
                                     common::probdist::Bias::kBiased);
    auto t = d.Snapshot();
    if (t.values.size() == 1) return {seed, 21 + t.values[0]};
  }
  throw std::runtime_error("no single-valued seed found");
}

// The sampled length behind a burst: its length modulo the largest packet.
int64_t SampleOf(size_t burst) {
  // A burst of 1548 bytes gives 100. A multiple such as 2896 has remainder 0 and stands for a full
  // 1448, since 0 is not a length that can be drawn.
  return burst % 1448 == 0 ? 1448 : int64_t(burst % 1448);
}

TEST_F(MotleyConnTest, NewSeedChangesLaterBurstLengths) {
  const auto [seed, only] = SingleValueSeed();
  RunCo([&]() -> asio::awaitable<void> {
    TestServer server(co_await asio::this_coro::executor, k_b_, TestServer::Wire::kMemory);
    auto log = std::make_shared<WireLog>();
    auto [c, s] = co_await (Dial(server, log) && server.AcceptAndReply());
    CO_ASSERT(c.has_value() && s.has_value());
    const uint8_t one[1] = {'a'};
    // Sends thirty single bytes and notes the length behind each burst. The bridge then reads all
    // thirty, which checks the data and leaves nothing over for the next round.
    auto bursts = [&]() -> asio::awaitable<std::vector<int64_t>> {
      std::vector<int64_t> samples;
      for (int i = 0; i < 30; ++i) {
        const size_t before = log->writes.size();
        EXPECT_TRUE((co_await (*c)->Write(one)).has_value());
        // One burst for each write is what makes the last logged size the whole burst.
        EXPECT_EQ(log->writes.size(), before + 1);
        samples.push_back(SampleOf(log->writes.back()));
      }
      EXPECT_EQ(co_await (*s)->ReadData(30), Bytes(30, 'a'));
      co_return samples;
    };
    auto first = co_await bursts();
    // Under the first distribution, thirty equal samples of just this length would mean that the
    // test could not see a change.
    EXPECT_NE(first, std::vector<int64_t>(30, only));

    // The data packet follows the seed in the same write. Reading its byte shows that the client
    // has already handled the seed, so the next bursts must use it.
    Bytes wire = (*s)->Codec().Packet(0x04, seed);
    Bytes data = (*s)->Codec().Packet(0x01, B("s"));
    wire.insert(wire.end(), data.begin(), data.end());
    CO_ASSERT((co_await (*s)->Send(wire)).has_value());
    EXPECT_EQ(co_await ReadN(**c, 1), B("s"));
    EXPECT_EQ(co_await bursts(), std::vector<int64_t>(30, only));
  }());
}

TEST_F(MotleyConnTest, ArgumentsAndFactory) {
  // Covers a missing argument, text that does not decode, and secrets of the wrong size. The 31
  // characters make three full groups of 8 and one incomplete group, which starts at byte 24.
  // Sixteen bytes also encode to 32 characters with padding, so the length has to be checked after
  // decoding.
  struct Case {
    std::optional<std::string> password;
    const char* error;
  } cases[] = {
      {std::nullopt, "missing argument 'password'"},
      {std::string(31, 'A'), "failed to decode password: illegal base32 data at input byte 24"},
      {Base32Encode(Bytes(16, 1)), "password length 16 is invalid"},
      {Base32Encode(Bytes(21, 1)), "password length 21 is invalid"},
  };
  for (const auto& tc : cases) {
    Args a;
    // Without a value the argument is left out altogether, which is different from an empty
    // password.
    if (tc.password) a.Add("password", *tc.password);
    auto p = factory_->ParseArgs(a);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), tc.error);
  }
  EXPECT_EQ(Base32Encode(k_b_).size(), 32u);
  EXPECT_TRUE(factory_->ParseArgs(args_).has_value());
  EXPECT_EQ(factory_->Transport()->Name(), "motley");

  auto server = NewTransport()->ServerFactory(dir_.Path(), std::nullopt);
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error().Message(), "server not supported");

  // A value the factory did not make is refused before anything is dialled.
  int dials = 0;
  // Counts its calls, so the test can tell a refusal before dialling from a dial that failed.
  net::DialFunc counting = [&dials](std::string,
                                    std::string) -> asio::awaitable<Result<net::ConnPtr>> {
    ++dials;
    co_return Fail("unreachable");
  };
  auto r = RunCo(
      factory_->Dial("tcp", "127.0.0.1:1", counting, std::make_shared<const base::ParsedArgs>()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid argument type for args");
  EXPECT_EQ(dials, 0);

  // The dial function's own error comes back unchanged.
  const Error refused("connection refused here");
  net::DialFunc failing = [&refused](std::string,
                                     std::string) -> asio::awaitable<Result<net::ConnPtr>> {
    co_return Fail(refused);
  };
  r = RunCo(factory_->Dial("tcp", "127.0.0.1:1", failing, *factory_->ParseArgs(args_)));
  ASSERT_FALSE(r.has_value());
  // Compares the whole error, so a dial that wrapped it or added a prefix to it would fail here.
  EXPECT_EQ(r.error(), refused);
}

TEST_F(MotleyConnTest, UnreadableTicketStoreFailsTheFactory) {
  fs::create_directory(dir_.Join("sub"));
  // This is valid JSON, but an array where the store keeps an object. The subdirectory keeps it
  // away from the fixture's own ticket file.
  std::ofstream(dir_.Join("sub") + "/" + kTicketFileName) << "[1,2]";
  auto f = NewTransport()->ClientFactory(dir_.Join("sub"));
  ASSERT_FALSE(f.has_value());
  // Only the start is compared, since the path and the details that follow vary.
  EXPECT_TRUE(f.error().Message().starts_with("failed to load ticket store '"))
      << f.error().Message();
}

}  // namespace
}  // namespace vp::transports::motley
