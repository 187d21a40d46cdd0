// A motley bridge of the tests' own, built from the wire formats: it
// answers the password-keyed UniformDH handshake, recognises the tickets it
// issued, and speaks the packet layer in the bridge's direction. Options
// let a test make it misbehave in the ways a hostile bridge could.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/uniformdh/uniformdh.h"
#include "net/listener.h"
#include "peer_codec.h"
#include "support/memconn.h"

namespace vp::transports::motley::testing {

namespace asio = boost::asio;

using Secret = std::array<uint8_t, 20>;

struct ReplyOptions {
  size_t pad_len = 300;
  int hour_offset = 0;   // the reply's MAC covers the server's hour plus this
  bool bad_mac = false;  // flip a bit of the MAC
  bool no_mark = false;  // 1532 random bytes instead of a reply
};

// The UniformDH reply to a client: Y | P_S | M_S | MAC_S.
Bytes ServerReply(const Secret& k_b, const common::uniformdh::PrivateKey& server_key,
                  const ReplyOptions& opts);

// The decimal text of the current epoch hour plus `offset`.
std::string HourText(int offset = 0);

struct Hello {
  enum Kind { kUniformDh, kTicket } kind;
  size_t length;  // the whole client message
  size_t pad_len;
};

class TestServer;

// One accepted connection after its client hello.
class TestSession {
 public:
  const Hello& ClientHello() const { return hello_; }
  PeerCodec& Codec() { return *codec_; }
  // The session's key seed (for a ticket hello, the ticket's key).
  const Bytes& Seed() const { return seed_; }
  const net::ConnPtr& Conn() const { return conn_; }

  // Answers a UniformDH hello; `after` goes out in the same write.
  asio::awaitable<Result<void>> Reply(const ReplyOptions& opts = {}, const Bytes& after = {});
  asio::awaitable<Result<void>> Send(const Bytes& wire);
  // Reads client packets until `n` bytes of data have arrived; every packet
  // must authenticate and carry zero padding. Burst bookkeeping is left to
  // the client side's wire log.
  asio::awaitable<Result<Bytes>> ReadData(size_t n);
  // A new-ticket packet whose ticket the server will recognise.
  Bytes IssueTicket();

 private:
  friend class TestServer;
  TestSession(TestServer& server, net::ConnPtr conn) : server_(server), conn_(std::move(conn)) {}

  TestServer& server_;
  net::ConnPtr conn_;
  Hello hello_{};
  Bytes pending_;  // received, not yet decoded
  std::optional<common::uniformdh::PrivateKey> server_key_;
  std::optional<PeerCodec> codec_;
  Bytes seed_;
};

class TestServer {
 public:
  enum class Wire {
    kLoopback,  // a TCP listener, for clients in another process or behind a proxy
    kMemory,    // in-memory connections that Dialer() makes
  };
  TestServer(asio::any_io_executor ex, const Secret& k_b, Wire wire = Wire::kLoopback);
  std::string Addr() const { return memory_ ? memory_->Addr() : listener_->Addr(); }
  // Reaches a kMemory server; `pipe` scripts the connection's faults.
  net::DialFunc Dialer() const { return memory_->Dialer(); }
  net::DialFunc Dialer(const vp::testing::MemPipeOptions& pipe) const {
    return memory_->Dialer(pipe);
  }
  const Secret& KB() const { return k_b_; }

  // Accepts one connection and reads its hello, which must be a UniformDH
  // message under k_b or a ticket message for a ticket issued here.
  asio::awaitable<Result<std::unique_ptr<TestSession>>> Accept();
  // Accept, then the bridge's answer to a UniformDH hello (a ticket hello
  // gets none).
  asio::awaitable<Result<std::unique_ptr<TestSession>>> AcceptAndReply(ReplyOptions opts = {},
                                                                       Bytes after = {});

  size_t IssuedTickets() const { return tickets_.size(); }

 private:
  friend class TestSession;
  std::unique_ptr<net::Listener> listener_;
  std::unique_ptr<vp::testing::MemListener> memory_;
  asio::any_io_executor ex_;
  Secret k_b_;
  std::map<Bytes, Bytes> tickets_;  // ticket -> key
};

// What a client does on the wire.
struct WireLog {
  std::vector<size_t> writes;  // sizes of the client's writes, in order
  size_t reads = 0;
  std::vector<net::TimePoint> deadlines;  // SetDeadline calls, in order
};
// Dials through `inner` and records into `log`.
net::DialFunc RecordingDialer(net::DialFunc inner, std::shared_ptr<WireLog> log);

}  // namespace vp::transports::motley::testing
