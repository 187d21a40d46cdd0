#include "transports/courierlite/courierlite.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "net/dialer.h"
#include "support/bytes.h"
#include "support/run.h"
#include "support/stream.h"
#include "transports/courierlite/poll_server.h"

namespace vp::transports::courierlite {
namespace {

using namespace std::chrono_literals;
using vp::testing::AsBytes;
using vp::testing::PatternText;
using vp::testing::PollServer;
using vp::testing::ReadUpTo;
using vp::testing::RunCo;
using vp::testing::UrlArgs;
using Records = std::vector<PollServer::Record>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Polls the server's records from inside a coroutine (a blocking wait would
// stall the client, which runs on the same thread).
asio::awaitable<bool> WaitFor(PollServer& srv, std::function<bool(const Records&)> pred,
                              milliseconds limit = 5000ms) {
  auto deadline = Clock::now() + limit;
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    if (pred(srv.Records())) co_return true;
    if (Clock::now() >= deadline) co_return false;
    t.expires_after(2ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> SleepFor(milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The addresses a connection dialled, in order.
struct DialLog {
  std::shared_ptr<std::vector<std::string>> addrs = std::make_shared<std::vector<std::string>>();
  net::DialFunc Func() const {
    return [addrs = addrs](std::string network, std::string address) {
      addrs->push_back(address);
      return net::DialTcp(std::move(network), std::move(address));
    };
  }
};

Args MakeArgs(std::initializer_list<std::pair<std::string, std::string>> kv) {
  Args a;
  for (const auto& [k, v] : kv) a.Add(k, v);
  return a;
}

asio::awaitable<net::ConnPtr> DialCourier(const Args& args, net::DialFunc dial, Timing tm = {}) {
  auto factory = NewTransport(tm)->ClientFactory("");
  EXPECT_TRUE(factory.has_value());
  auto parsed = (*factory)->ParseArgs(args);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().Message();
  auto c = co_await (*factory)->Dial("tcp", "192.0.2.1:1", std::move(dial), *parsed);
  EXPECT_TRUE(c.has_value());
  co_return *c;
}

bool Traffic(const PollServer::Record& r) {
  return !r.body.empty() || r.answer_size > 0;
}

// The first request from `from` on that carried nothing either way but came
// after one that did; rs.size() when there is none yet.
size_t FirstIdleAfter(const Records& rs, size_t from) {
  bool seen = false;
  for (size_t i = from; i < rs.size(); ++i) {
    if (Traffic(rs[i])) {
      seen = true;
    } else if (seen) {
      return i;
    }
  }
  return rs.size();
}

std::vector<size_t> BodySizes(const Records& rs) {
  std::vector<size_t> out;
  for (const auto& r : rs) {
    if (!r.body.empty()) out.push_back(r.body.size());
  }
  return out;
}

TEST(CourierLiteArgs, ParseTable) {
  struct Case {
    Args args;
    std::string error;  // empty: accepted
    std::string address;
  };
  const Case cases[] = {
      {MakeArgs({}), "missing argument 'url'", ""},
      {MakeArgs({{"front", "f.example"}}), "missing argument 'url'", ""},
      {UrlArgs("ftp://example.com/"), "invalid scheme: 'ftp'", ""},
      {UrlArgs("relative/path"), "invalid scheme: ''", ""},
      {UrlArgs("http://exa mple.com/"), "malformed url: 'http://exa mple.com/'", ""},
      {UrlArgs("http://example.com/poll"), "", "courier_lite::http://example.com/poll"},
      {UrlArgs("HTTPS://example.com:8443/", "cdn.example"), "",
       "courier_lite:cdn.example:HTTPS://example.com:8443/"},
  };
  auto factory = NewTransport()->ClientFactory("/nonexistent");
  ASSERT_TRUE(factory.has_value());
  for (const auto& c : cases) {
    auto p = (*factory)->ParseArgs(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(p.has_value()) << c.error;
      EXPECT_EQ(p.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.address << ": " << p.error().Message();
    auto a = std::dynamic_pointer_cast<const ClientArgs>(*p);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->String(), c.address);
    EXPECT_EQ(a->Network(), "courier_lite");
  }
}

TEST(CourierLiteArgs, TransportAndFactoryContract) {
  auto t = NewTransport();
  EXPECT_EQ(t->Name(), "courier_lite");
  auto sf = t->ServerFactory("/tmp", std::nullopt);
  ASSERT_FALSE(sf.has_value());
  EXPECT_EQ(sf.error().Message(), "server not supported");
  auto cf = t->ClientFactory("");
  ASSERT_TRUE(cf.has_value());
  EXPECT_EQ((*cf)->Transport(), t);

  struct Foreign : base::ParsedArgs {};
  RunCo([](base::ClientFactoryPtr f) -> asio::awaitable<void> {
    for (const base::ParsedArgsPtr& bad :
         {base::ParsedArgsPtr(), base::ParsedArgsPtr(std::make_shared<Foreign>())}) {
      auto c = co_await f->Dial("tcp", "127.0.0.1:1", net::DirectDialer(), bad);
      CO_ASSERT(!c.has_value());
      EXPECT_EQ(c.error().Message(), "invalid argument type for args");
    }
  }(*cf));

  auto a = NewSessionId();
  auto b = NewSessionId();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(CourierLitePolling, IntervalSequence) {
  using std::chrono::nanoseconds;
  const Timing tm;
  const nanoseconds want[] = {100ms,
                              150ms,
                              225ms,
                              337500us,
                              506250us,
                              759375us,
                              nanoseconds(1139062500),
                              nanoseconds(1708593750),
                              nanoseconds(2562890625),
                              nanoseconds(3844335937),
                              5s,
                              5s};
  nanoseconds cur = NextPollInterval(nanoseconds::zero(), tm);
  for (const auto& w : want) {
    EXPECT_EQ(cur.count(), w.count());
    cur = NextPollInterval(cur, tm);
  }
  EXPECT_EQ(NextPollInterval(nanoseconds::zero(), tm), 100ms);
}

// Data both ways through a session; what every request looks like; one kept-
// alive connection for the whole session, opened through the dial function.
TEST(CourierLite, RelaysBothWaysWithStableSessionAndPlainHeaders) {
  PollServer srv;
  RunCo([](PollServer& srv) -> asio::awaitable<void> {
    DialLog dials;
    auto url = "http://" + srv.Addr() + "/poll?x=1";
    auto c1 = co_await DialCourier(UrlArgs(url), dials.Func());
    auto c2 = co_await DialCourier(UrlArgs(url), dials.Func());
    EXPECT_TRUE(dials.addrs->empty());  // nothing on the network before traffic
    EXPECT_EQ(c1->RemoteAddr(), "courier_lite::" + url);

    const std::string msg = PatternText(3000);
    for (int i = 0; i < 3; ++i) {
      CO_ASSERT((co_await c1->Write(AsBytes(msg))).value_or(0) == msg.size());
      EXPECT_EQ(co_await ReadUpTo(*c1, msg.size()), msg);
    }
    CO_ASSERT((co_await c2->Write(AsBytes("other"))).has_value());
    EXPECT_EQ(co_await ReadUpTo(*c2, 5), "other");
    c1->Close();
    c2->Close();

    auto rs = srv.Records();
    CO_ASSERT(rs.size() >= 8u);
    std::set<std::string> sessions;
    std::set<int> conns;
    for (const auto& r : rs) {
      sessions.insert(r.session);
      conns.insert(r.connection);
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, "/poll?x=1");
      EXPECT_EQ(r.host, srv.Addr());
      EXPECT_FALSE(r.user_agent.has_value()) << *r.user_agent;
      EXPECT_EQ(r.content_length, std::to_string(r.body.size()));
      EXPECT_EQ(r.accept_encoding, "gzip");
      EXPECT_EQ(r.session.size(), 32u);
    }
    EXPECT_EQ(sessions.size(), 2u);
    EXPECT_EQ(conns.size(), 2u);  // one kept-alive connection per session
    EXPECT_EQ(*dials.addrs, std::vector<std::string>(2, srv.Addr()));
  }(srv));
}

// The idle interval grows by half each pass up to its cap; traffic in either
// direction makes the next request immediate, and idling starts over.
TEST(CourierLite, IdlePollingBacksOffAndTrafficResetsIt) {
  PollServer srv;
  RunCo(
      [](PollServer& srv) -> asio::awaitable<void> {
        const Timing tm{.init_poll_interval = 160ms, .max_poll_interval = 400ms, .retry_delay = 1s};
        auto c =
            co_await DialCourier(UrlArgs("http://" + srv.Addr() + "/"), net::DirectDialer(), tm);
        const auto t0 = Clock::now();
        CO_ASSERT(co_await WaitFor(srv, [](const Records& r) { return r.size() >= 6; }));
        CO_ASSERT((co_await c->Write(AsBytes("ping"))).has_value());
        EXPECT_EQ(co_await ReadUpTo(*c, 4), "ping");
        CO_ASSERT(co_await WaitFor(
            srv, [](const Records& r) { return FirstIdleAfter(r, 6) + 1 < r.size(); }));
        c->Close();

        auto rs = srv.Records();
        auto gap = [&](size_t i) {  // from the answer of request i-1 to request i
          return std::chrono::duration_cast<milliseconds>(rs[i].at - rs[i - 1].answered);
        };
        // Timers never fire early, so each lower bound is exact. An upper
        // bound is the shortest wait of a schedule gone wrong (grown once
        // more, or past the cap): a loaded machine adds lateness to the right
        // wait, and only a wrong schedule reaches the bound. The intervals
        // are long enough that the bounds stand well clear of the right ones.
        // First request one interval after Dial; then 240, 360, 400 (cap), 400.
        EXPECT_GE(rs[0].at - t0, 159ms);
        const milliseconds idle[] = {240ms, 360ms, 400ms, 400ms, 400ms};
        const milliseconds wrong[] = {360ms, 540ms, 540ms, 810ms, 1215ms};
        for (size_t i = 1; i < 6; ++i) {
          EXPECT_GE(gap(i), idle[i - 1] - 1ms) << "request " << i;
          EXPECT_LT(gap(i), wrong[i - 1]) << "request " << i;
        }
        // From the write on: immediate while there is traffic, then 160 ms again.
        size_t k = 6;
        while (k < rs.size() && rs[k].body.empty()) ++k;
        CO_ASSERT(k < rs.size());
        EXPECT_EQ(rs[k].body, "ping");
        const size_t j = FirstIdleAfter(rs, 6);
        CO_ASSERT(j + 1 < rs.size());
        // Waiting at all would take the 160 ms interval; not starting over
        // would take the 400 ms cap.
        for (size_t i = k + 1; i <= j; ++i)
          EXPECT_LT(gap(i), 160ms) << "after traffic, request " << i;
        EXPECT_GE(gap(j + 1), 159ms);
        EXPECT_LT(gap(j + 1), 400ms);
      }(srv),
      20s);
}

// A write made while an idle poll is out leaves as soon as that poll is
// answered, not an interval later.
TEST(CourierLite, WriteDuringAnIdlePollLeavesRightAfterIt) {
  PollServer srv;
  srv.SetDelay(250ms);
  RunCo([](PollServer& srv) -> asio::awaitable<void> {
    const Timing tm{.init_poll_interval = 100ms, .max_poll_interval = 5s, .retry_delay = 1s};
    auto c = co_await DialCourier(UrlArgs("http://" + srv.Addr() + "/"), net::DirectDialer(), tm);
    co_await SleepFor(150ms);  // the first poll (at 100 ms) is being held by the server
    CO_ASSERT(srv.Records().empty());
    CO_ASSERT((co_await c->Write(AsBytes("late"))).has_value());
    srv.SetDelay(0ms);
    EXPECT_EQ(co_await ReadUpTo(*c, 4), "late");
    auto rs = srv.Records();
    CO_ASSERT(rs.size() >= 2u);
    EXPECT_TRUE(rs[0].body.empty());
    EXPECT_EQ(rs[1].body, "late");
    EXPECT_LT(rs[1].at - rs[0].answered, 150ms);  // what the next interval would take
    c->Close();
  }(srv));
}

// One request carries at most 65536 bytes; the rest follows at once. Writes
// queued while an exchange is under way leave together in the next request.
TEST(CourierLite, WritesAreSplitAtMaxPayloadAndMerged) {
  PollServer srv;
  RunCo([](PollServer& srv) -> asio::awaitable<void> {
    const Timing tm{.init_poll_interval = 2s, .max_poll_interval = 5s, .retry_delay = 1s};
    auto c = co_await DialCourier(UrlArgs("http://" + srv.Addr() + "/"), net::DirectDialer(), tm);
    const std::string big = PatternText(100000);
    CO_ASSERT((co_await c->Write(AsBytes(big))).value_or(0) == big.size());
    EXPECT_EQ(co_await ReadUpTo(*c, big.size()), big);
    auto rs = srv.Records();
    EXPECT_EQ(BodySizes(rs), (std::vector<size_t>{65536, 34464}));
    CO_ASSERT(rs.size() >= 2u);
    EXPECT_EQ(rs[0].body + rs[1].body, big);
    EXPECT_LT(rs[1].at - rs[0].answered, 500ms);  // not a poll interval later

    srv.SetDelay(150ms);
    const size_t before = srv.Records().size();
    CO_ASSERT((co_await c->Write(AsBytes(std::string(1000, 'A')))).has_value());
    for (int i = 0; i < 5; ++i) {
      CO_ASSERT((co_await c->Write(AsBytes(std::string(1000, 'B' + i)))).has_value());
    }
    EXPECT_EQ((co_await ReadUpTo(*c, 6000)).size(), 6000u);
    rs = srv.Records();
    rs.erase(rs.begin(), rs.begin() + static_cast<ptrdiff_t>(before));
    EXPECT_EQ(BodySizes(rs), (std::vector<size_t>{1000, 5000}));
    c->Close();
  }(srv));
}

// Only the first 65536 bytes of an answer are delivered, plain or gzip, with
// a length or chunked; a gzip answer is decoded before it is cut.
TEST(CourierLite, AnswersAreCutAtMaxPayload) {
  struct Case {
    bool gzip, chunked;
    size_t size;
  };
  for (const Case& tc :
       {Case{false, false, 70000}, Case{false, true, 70000}, Case{true, false, 5000},
        Case{true, false, 200000}, Case{true, true, 200000}}) {
    SCOPED_TRACE(std::to_string(tc.size) + (tc.gzip ? " gzip" : "") +
                 (tc.chunked ? " chunked" : ""));
    PollServer srv;
    srv.SetGzip(tc.gzip);
    srv.SetChunked(tc.chunked);
    const std::string answer = PatternText(tc.size);
    srv.NextBody(answer);
    RunCo([](PollServer& srv, std::string answer) -> asio::awaitable<void> {
      const Timing tm{.init_poll_interval = 10ms, .max_poll_interval = 50ms, .retry_delay = 1s};
      auto c = co_await DialCourier(UrlArgs("http://" + srv.Addr() + "/"), net::DirectDialer(), tm);
      std::vector<uint8_t> buf(200000);
      const size_t want = std::min(answer.size(), kMaxPayloadLength);
      std::string got;
      while (got.size() < want) {
        auto r = co_await c->Read(buf);
        CO_ASSERT(r.has_value());
        got.append(reinterpret_cast<const char*>(buf.data()), *r);
      }
      EXPECT_EQ(got, answer.substr(0, want));
      // The session goes on, and the next read is the next answer's data.
      CO_ASSERT((co_await c->Write(AsBytes("after"))).has_value());
      EXPECT_EQ(co_await ReadUpTo(*c, 5), "after");
      c->Close();
    }(srv, answer));
  }
}

// Another status is retried after the delay with the same body; the tenth in
// a row ends the connection, whose queued data can still be read.
TEST(CourierLite, FailedStatusIsRetriedThenEndsTheConnection) {
  PollServer srv;
  RunCo([](PollServer& srv) -> asio::awaitable<void> {
    const Timing tm{.init_poll_interval = 5s, .max_poll_interval = 5s, .retry_delay = 30ms};
    auto c = co_await DialCourier(UrlArgs("http://" + srv.Addr() + "/"), net::DirectDialer(), tm);
    srv.FailNext(2);
    CO_ASSERT((co_await c->Write(AsBytes("first"))).has_value());
    EXPECT_EQ(co_await ReadUpTo(*c, 5), "first");
    auto rs = srv.Records();
    CO_ASSERT(rs.size() >= 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rs[i].body, "first");
    EXPECT_EQ(rs[0].status, 503);
    EXPECT_EQ(rs[2].status, 200);
    EXPECT_GE(rs[1].at - rs[0].answered, 29ms);

    // Idle again; then an answer is left unread in the queue.
    CO_ASSERT(
        co_await WaitFor(srv, [](const Records& r) { return FirstIdleAfter(r, 0) < r.size(); }));
    srv.NextBody("queued");
    CO_ASSERT((co_await c->Write(AsBytes("y"))).has_value());
    CO_ASSERT(co_await WaitFor(srv, [](const Records& r) {
      size_t q = 0;
      while (q < r.size() && r[q].answer_size != 6) ++q;
      return FirstIdleAfter(r, q) < r.size();
    }));
    const size_t before = srv.Records().size();
    srv.FailNext(100);
    CO_ASSERT((co_await c->Write(AsBytes("doomed"))).has_value());

    std::string got = co_await ReadUpTo(*c, 100);  // reads until the connection fails
    EXPECT_EQ(got.substr(0, 6), "queued");
    uint8_t b[8];
    auto r = co_await c->Read(b);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error(), kErrClosedPipe);
    rs = srv.Records();
    CO_ASSERT(rs.size() == before + 10);
    for (size_t i = before; i < rs.size(); ++i) {
      EXPECT_EQ(rs[i].status, 503);
      EXPECT_EQ(rs[i].body, "doomed");
      if (i > before) {
        EXPECT_GE(rs[i].at - rs[i - 1].answered, 29ms);
      }
    }
    auto w = co_await c->Write(AsBytes("late"));
    CO_ASSERT(!w.has_value());
    EXPECT_EQ(w.error(), kErrClosedPipe);
    EXPECT_EQ(CloseConn(*c).error(), kErrFileClosed);  // the worker closed it on its way out
  }(srv));
}

TEST(CourierLite, ZeroWritesDeadlinesAndClose) {
  PollServer srv;
  RunCo([](PollServer& srv) -> asio::awaitable<void> {
    const Timing tm{.init_poll_interval = 300ms, .max_poll_interval = 5s, .retry_delay = 1s};
    auto c = co_await DialCourier(UrlArgs("http://" + srv.Addr() + "/"), net::DirectDialer(), tm);
    const auto t0 = Clock::now();
    auto z = co_await c->Write(std::span<const uint8_t>());
    CO_ASSERT(z.has_value());
    EXPECT_EQ(*z, 0u);
    // The zero-length write did not start a request: the first is the idle poll.
    CO_ASSERT(co_await WaitFor(srv, [](const Records& r) { return !r.empty(); }));
    EXPECT_GE(srv.Records()[0].at - t0, 299ms);

    std::vector<Result<void>> results;
    results.push_back(c->SetDeadline(Clock::now()));
    results.push_back(c->SetReadDeadline(Clock::now()));
    results.push_back(c->SetWriteDeadline(net::kNoDeadline));
    for (const auto& res : results) {
      CO_ASSERT(!res.has_value());
      EXPECT_EQ(res.error().Message(), "courier_lite: operation not supported");
      EXPECT_TRUE(res.error().Is(kErrNotSupported));
    }

    // Close ends a pending Read at once.
    auto ex = co_await asio::this_coro::executor;
    auto pending = std::make_shared<std::optional<Result<size_t>>>();
    asio::co_spawn(
        ex,
        [](net::ConnPtr c,
           std::shared_ptr<std::optional<Result<size_t>>> out) -> asio::awaitable<void> {
          uint8_t b[16];
          *out = co_await c->Read(b);
        }(c, pending),
        asio::detached);
    co_await SleepFor(20ms);
    EXPECT_FALSE(pending->has_value());
    EXPECT_TRUE(CloseConn(*c).has_value());
    for (int i = 0; i < 200 && !pending->has_value(); ++i) co_await SleepFor(1ms);
    CO_ASSERT(pending->has_value());
    EXPECT_EQ(pending->value().error(), kErrClosedPipe);

    auto again = CloseConn(*c);
    CO_ASSERT(!again.has_value());
    EXPECT_EQ(again.error().Message(), "file already closed");
    auto w = co_await c->Write(AsBytes("x"));
    CO_ASSERT(!w.has_value());
    EXPECT_EQ(w.error().Message(), "io: read/write on closed pipe");
  }(srv));
}

// Each TCP connection of the HTTP client comes from the dial function: when
// the server will not keep connections open (saying so, or not), every
// request is dialled again and the stream is unharmed.
TEST(CourierLite, EveryConnectionIsDialledThroughTheDialFunction) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent close" : "Connection: close");
    PollServer srv;
    if (silent) {
      srv.SetSilentClose(true);
    } else {
      srv.SetKeepAlive(false);
    }
    RunCo([](PollServer& srv) -> asio::awaitable<void> {
      DialLog dials;
      const Timing tm{.init_poll_interval = 20ms, .max_poll_interval = 40ms, .retry_delay = 1s};
      auto c = co_await DialCourier(UrlArgs("http://" + srv.Addr() + "/"), dials.Func(), tm);
      for (int i = 0; i < 4; ++i) {
        const std::string msg = PatternText(500 + i);
        CO_ASSERT((co_await c->Write(AsBytes(msg))).has_value());
        EXPECT_EQ(co_await ReadUpTo(*c, msg.size()), msg);
      }
      c->Close();
      // A request may still be on its way when Close returns.
      for (int i = 0; i < 500 && static_cast<int>(dials.addrs->size()) != srv.Connections(); ++i) {
        co_await SleepFor(2ms);
      }
      auto rs = srv.Records();
      EXPECT_GE(rs.size(), 4u);
      EXPECT_EQ(static_cast<int>(dials.addrs->size()), srv.Connections());
      std::set<int> conns;
      for (const auto& r : rs) conns.insert(r.connection);
      EXPECT_EQ(conns.size(), rs.size());
    }(srv));
  }
}

// A dial failure, or a front that is no host at all, ends the connection:
// nothing is retried, and Dial itself still succeeds.
TEST(CourierLite, DialFailureEndsTheConnection) {
  RunCo([]() -> asio::awaitable<void> {
    auto calls = std::make_shared<int>(0);
    net::DialFunc refuse = [calls](std::string,
                                   std::string) -> asio::awaitable<Result<net::ConnPtr>> {
      ++*calls;
      co_return Fail(Error("dial refused by test"));
    };
    const Timing tm{.init_poll_interval = 10ms, .max_poll_interval = 10ms, .retry_delay = 10ms};
    std::vector<Args> cases;
    cases.push_back(UrlArgs("http://127.0.0.1:9/"));
    cases.push_back(UrlArgs("http://127.0.0.1:9/", "not a host"));
    std::vector<int> want = {1, 0};
    for (size_t i = 0; i < cases.size(); ++i) {
      *calls = 0;
      auto c = co_await DialCourier(cases[i], refuse, tm);
      uint8_t b[4];
      auto r = co_await c->Read(b);
      CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error(), kErrClosedPipe);
      EXPECT_EQ(*calls, want[i]) << "case " << i;
    }
  }());
}

// An answer cut short, or labelled gzip but not gzip, ends the connection;
// nothing of it is delivered.
TEST(CourierLite, BrokenAnswerEndsTheConnection) {
  for (bool truncated : {true, false}) {
    SCOPED_TRACE(truncated ? "truncated" : "not gzip");
    PollServer srv;
    if (truncated) {
      srv.SetTruncated(true);
    } else {
      srv.SetFalseGzip(true);
    }
    srv.NextBody("partial answer");
    RunCo([](PollServer& srv) -> asio::awaitable<void> {
      const Timing tm{.init_poll_interval = 10ms, .max_poll_interval = 10ms, .retry_delay = 10ms};
      auto c = co_await DialCourier(UrlArgs("http://" + srv.Addr() + "/"), net::DirectDialer(), tm);
      uint8_t b[16];
      auto r = co_await c->Read(b);
      CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error(), kErrClosedPipe);
      EXPECT_EQ(srv.Records().size(), 1u);
    }(srv));
  }
}

// With a front, the connection goes to the front and the Host header names
// the URL's own host and port.
TEST(CourierLite, FrontTakesTheConnectionHostHeaderKeepsTheUrl) {
  PollServer srv;
  RunCo([](PollServer& srv) -> asio::awaitable<void> {
    DialLog dials;
    auto c = co_await DialCourier(UrlArgs("http://real.example:8080/p", srv.Addr()), dials.Func());
    CO_ASSERT((co_await c->Write(AsBytes("via front"))).has_value());
    EXPECT_EQ(co_await ReadUpTo(*c, 9), "via front");
    c->Close();
    auto rs = srv.Records();
    CO_ASSERT(!rs.empty());
    for (const auto& r : rs) {
      EXPECT_EQ(r.host, "real.example:8080");
      EXPECT_EQ(r.target, "/p");
    }
    CO_ASSERT(!dials.addrs->empty());
    EXPECT_EQ(dials.addrs->front(), srv.Addr());
  }(srv));
}

// A writer waits while 16 chunks are queued; the worker stops asking while 16
// answers are unread.
TEST(CourierLite, BackpressureOnBothQueues) {
  PollServer srv;
  RunCo([](PollServer& srv) -> asio::awaitable<void> {
    const Timing tm{.init_poll_interval = 5s, .max_poll_interval = 5s, .retry_delay = 1s};
    auto c = co_await DialCourier(UrlArgs("http://" + srv.Addr() + "/"), net::DirectDialer(), tm);
    srv.SetDelay(200ms);
    std::vector<Clock::time_point> done;
    for (int i = 0; i < 18; ++i) {
      CO_ASSERT((co_await c->Write(AsBytes(std::string(4096, 'a' + i)))).has_value());
      done.push_back(Clock::now());
    }
    CO_ASSERT(co_await WaitFor(srv, [](const Records& r) { return r.size() >= 3; }));
    auto rs = srv.Records();
    EXPECT_LT(done[16], rs[0].answered);  // the first chunk in flight, 16 queued
    EXPECT_GT(done[17], rs[0].answered);  // the 18th waited for room
    EXPECT_EQ(BodySizes(rs), (std::vector<size_t>{4096, 65536, 4096}));
    EXPECT_EQ((co_await ReadUpTo(*c, 18 * 4096)).size(), 18u * 4096);

    // Unread answers: 16 queued and one held by the worker, then it stops.
    srv.SetDelay(0ms);
    srv.SetFiller(100);
    auto filled = [](const Records& r) {
      return std::count_if(r.begin(), r.end(), [](const auto& x) { return x.answer_size == 100; });
    };
    CO_ASSERT(co_await WaitFor(srv, [&](const Records& r) { return filled(r) >= 17; }));
    co_await SleepFor(300ms);
    EXPECT_EQ(filled(srv.Records()), 17);
    uint8_t b[100];
    CO_ASSERT((co_await c->Read(b)).value_or(0) == 100u);
    CO_ASSERT(co_await WaitFor(srv, [&](const Records& r) { return filled(r) >= 18; }));
    c->Close();
  }(srv));
}

}  // namespace
}  // namespace vp::transports::courierlite
