#include "test_server.h"

#include <algorithm>
#include <chrono>

#include "common/csrand/csrand.h"
#include "crypto/random.h"
#include "crypto/sha.h"
#include "net/address.h"
#include "net/listener.h"

namespace vp::transports::motley::testing {

namespace {

constexpr size_t kMaxHello = 1532;

Bytes RandomBytes(size_t n) {
  Bytes b(n);
  crypto::RandomBytes(b);
  return b;
}

// Where `mark` begins in msg[from, min(len, 1516)), if anywhere.
std::optional<size_t> FindMark(const Bytes& msg, size_t from, std::span<const uint8_t> mark) {
  const size_t end = std::min(msg.size(), kMaxHello - 16);
  // Without this check the search could start beyond its end. With `from` at 192 and a 16-byte
  // mark, at least 208 bytes are needed.
  if (end < from + mark.size()) return std::nullopt;
  auto it = std::search(msg.begin() + static_cast<ptrdiff_t>(from),
                        msg.begin() + static_cast<ptrdiff_t>(end), mark.begin(), mark.end());
  if (it == msg.begin() + static_cast<ptrdiff_t>(end)) return std::nullopt;
  return static_cast<size_t>(it - msg.begin());
}

// Checks MAC(key, msg[0, markAt+16) | E) for the hours around the server's
// own, as a bridge must allow for clocks a little apart. The length of the
// hello, or nullopt when it is not complete or does not verify.
std::optional<size_t> VerifyHello(const Bytes& msg, size_t mark_at, std::span<const uint8_t> key) {
  // The mark and the MAC take 16 bytes each. A mark at 300 means the MAC covers bytes 0 to 315
  // plus the hour, sits at 316 to 331, and the hello is 332 bytes long.
  const size_t end = mark_at + 32;
  if (msg.size() < end) return std::nullopt;
  const std::span<const uint8_t> body(msg.data(), mark_at + 16), tag(msg.data() + mark_at + 16, 16);
  for (int off : {0, -1, 1}) {
    const std::string hour = HourText(off);
    auto want = Mac16(key, {body, Text(hour)});
    if (std::equal(want.begin(), want.end(), tag.begin())) return end;
  }
  return std::nullopt;
}

// Notes each call in the shared log before passing it on, so calls that fail are counted too. The
// log is shared with whoever made the dialer and can be read after the connection is gone.
class RecordingConn final : public net::WrappedConn {
 public:
  RecordingConn(net::ConnPtr inner, std::shared_ptr<WireLog> log)
      : WrappedConn(std::move(inner)), log_(std::move(log)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    ++log_->reads;
    co_return co_await inner_->Read(buf);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    // This is the size asked for, not the number of bytes the inner connection reports as written.
    log_->writes.push_back(buf.size());
    co_return co_await inner_->Write(buf);
  }
  Result<void> SetDeadline(net::TimePoint t) override {
    log_->deadlines.push_back(t);
    return inner_->SetDeadline(t);
  }

 private:
  std::shared_ptr<WireLog> log_;
};

}  // namespace

// Whole hours since the Unix epoch in decimal, rounded down: 7199 seconds gives "1" and 7200 gives
// "2". `offset` shifts the result to a neighbouring hour.
std::string HourText(int offset) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::hours>(now).count() + offset);
}

Bytes ServerReply(const Secret& k_b, const common::uniformdh::PrivateKey& server_key,
                  const ReplyOptions& opts) {
  // The other options have no effect here: the client gets 1532 random bytes, with no public key
  // or mark built in.
  if (opts.no_mark) return RandomBytes(kMaxHello);
  auto y = server_key.Bytes();
  Bytes msg(y->begin(), y->end());
  const Bytes pad = RandomBytes(opts.pad_len);
  msg.insert(msg.end(), pad.begin(), pad.end());
  const auto mark = Mac16(k_b, {*y});
  msg.insert(msg.end(), mark.begin(), mark.end());
  const std::string hour = HourText(opts.hour_offset);
  // Computed once the mark is in msg, so it covers key, padding, mark and hour. The hour itself is
  // not sent; the client has to work it out from its own clock.
  auto mac = Mac16(k_b, {msg, Text(hour)});
  if (opts.bad_mac) mac[0] ^= 1;
  msg.insert(msg.end(), mac.begin(), mac.end());
  return msg;
}

TestServer::TestServer(asio::any_io_executor ex, const Secret& k_b, Wire wire)
    : ex_(ex), k_b_(k_b) {
  // Either memory_ or listener_ is set, and Accept tells the two apart by testing memory_.
  if (wire == Wire::kMemory) {
    memory_ = std::make_unique<vp::testing::MemListener>(ex);
    return;
  }
  auto l = net::Listener::Listen(ex, *net::ParseEndpoint("127.0.0.1:0"));
  if (!l) throw std::runtime_error(l.error().Message());
  listener_ = std::move(*l);
}

asio::awaitable<Result<std::unique_ptr<TestSession>>> TestServer::AcceptAndReply(ReplyOptions opts,
                                                                                 Bytes after) {
  auto s = co_await Accept();
  if (!s) co_return Fail(s.error());
  // A ticket hello needs no answer, as both sides already hold the key. In that case `opts` and
  // `after` go unused.
  if ((*s)->ClientHello().kind == Hello::kUniformDh) {
    if (auto r = co_await (*s)->Reply(opts, after); !r) co_return Fail(r.error());
  }
  co_return std::move(*s);
}

asio::awaitable<Result<std::unique_ptr<TestSession>>> TestServer::Accept() {
  // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
  Result<net::ConnPtr> c = Fail("not accepted");
  if (memory_) {
    c = co_await memory_->Accept();
  } else {
    c = co_await listener_->Accept(ex_);
  }
  if (!c) co_return Fail(c.error());
  std::unique_ptr<TestSession> s(new TestSession(*this, *c));
  Bytes& msg = s->pending_;
  uint8_t buf[4096];
  for (;;) {
    // A ticket hello: a ticket issued here, then the mark under the
    // client-to-bridge MAC key the ticket's key yields.
    if (msg.size() >= 112) {
      auto t = tickets_.find(Bytes(msg.begin(), msg.begin() + 112));
      if (t != tickets_.end()) {
        const auto km = PeerKeyMaterial(t->second);
        const auto mac_key = std::span(km).subspan(80, 32);
        auto at = FindMark(msg, 112, Mac16(mac_key, {std::span(msg).first(112)}));
        if (at) {
          if (auto end = VerifyHello(msg, *at, mac_key)) {
            s->hello_ = {Hello::kTicket, *end, *at - 112};
            s->codec_.emplace(t->second);
            s->seed_ = t->second;
            tickets_.erase(t);  // a ticket is good once
            msg.erase(msg.begin(), msg.begin() + static_cast<ptrdiff_t>(*end));
            co_return s;
          }
        }
      }
    }
    if (msg.size() >= 192) {
      const std::span<const uint8_t> x(msg.data(), 192);
      auto at = FindMark(msg, 192, Mac16(k_b_, {x}));
      if (at) {
        if (auto end = VerifyHello(msg, *at, k_b_)) {
          common::uniformdh::PublicKey client_key;
          if (auto st = client_key.SetBytes(x); !st) co_return Fail(st.error());
          auto key = common::uniformdh::GenerateKey(common::csrand::Reader());
          if (!key) co_return Fail(key.error());
          auto secret = common::uniformdh::Handshake(*key, client_key);
          if (!secret) co_return Fail(secret.error());
          const auto seed = crypto::Sha256(*secret);
          s->codec_.emplace(seed);
          s->seed_.assign(seed.begin(), seed.end());
          s->server_key_ = std::move(*key);
          s->hello_ = {Hello::kUniformDh, *end, *at - 192};
          msg.erase(msg.begin(), msg.begin() + static_cast<ptrdiff_t>(*end));
          co_return s;
        }
      }
    }
    if (msg.size() >= kMaxHello) co_return Fail("test server: unrecognised client hello");
    auto n = co_await s->conn_->Read(buf);
    if (!n) co_return Fail(n.error());
    msg.insert(msg.end(), buf, buf + *n);
  }
}

// Needs the key pair that Accept stores for a UniformDH hello, so it must not be called after a
// ticket hello. `after` goes out in the same write as the reply, letting a test join packets to
// the handshake.
asio::awaitable<Result<void>> TestSession::Reply(const ReplyOptions& opts, const Bytes& after) {
  Bytes wire = ServerReply(server_.k_b_, *server_key_, opts);
  wire.insert(wire.end(), after.begin(), after.end());
  co_return co_await Send(wire);
}

asio::awaitable<Result<void>> TestSession::Send(const Bytes& wire) {
  auto w = co_await conn_->Write(wire);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

// Returns at least n bytes, and more if the last packets held more; the surplus is not kept for
// another call. A read error drops what was gathered.
asio::awaitable<Result<Bytes>> TestSession::ReadData(size_t n) {
  Bytes data;
  uint8_t buf[4096];
  for (;;) {
    // Opened before the first read, since the client's packets may have arrived together with its
    // hello.
    auto packets = codec_->Open(pending_);
    if (!packets) co_return Fail("test server: client packet does not authenticate");
    for (const auto& p : *packets) {
      if (p.type != 0x01 || !p.zero_padding) co_return Fail("test server: malformed client packet");
      data.insert(data.end(), p.payload.begin(), p.payload.end());
    }
    if (data.size() >= n) co_return data;
    auto r = co_await conn_->Read(buf);
    if (!r) co_return Fail(r.error());
    pending_.insert(pending_.end(), buf, buf + *r);
  }
}

// The payload is the 32-byte key followed by the 112-byte ticket, 144 bytes in all. The packet is
// sealed here, so it must be sent before any packet made later with the same codec.
Bytes TestSession::IssueTicket() {
  const Bytes key = RandomBytes(32), ticket = RandomBytes(112);
  server_.tickets_[ticket] = key;
  Bytes raw = key;
  raw.insert(raw.end(), ticket.begin(), ticket.end());
  return codec_->Packet(0x02, raw);
}

// The captures live in the returned function object, which must therefore stay alive until a dial
// started from it has finished.
net::DialFunc RecordingDialer(net::DialFunc inner, std::shared_ptr<WireLog> log) {
  return [inner = std::move(inner), log](
             std::string network, std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
    auto c = co_await inner(std::move(network), std::move(address));
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(std::make_shared<RecordingConn>(*c, log));
  };
}

}  // namespace vp::transports::motley::testing
