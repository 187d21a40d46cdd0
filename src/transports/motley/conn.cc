#include "transports/motley/conn.h"

#include <cstring>

#include "common/csrand/csrand.h"
#include "common/drbg/drbg.h"
#include "net/read_until.h"
#include "transports/motley/handshake_ticket.h"
#include "transports/motley/handshake_uniformdh.h"

namespace vp::transports::motley {

// Made on first use: vp::ErrNotSupported lives in another library, whose
// static initialisation may come after this one's.
const Error& ErrNotSupported() {
  static const Error kE = Error::Wrap("motley: operation not supported", vp::ErrNotSupported);
  return kE;
}

namespace {

constexpr size_t kReadSize = maxPacketLength;
constexpr int64_t kLenDistMin = packetOverhead;
constexpr int64_t kLenDistMax = maxPacketLength;
// Each handshake read takes what the largest reply can be; the parser fails
// once that much is buffered without a mark, so the cap is never reached.
constexpr net::ReadLimits kHandshakeReadLimits{.read_size = maxHandshakeLength,
                                               .max_buffered = 2 * maxHandshakeLength};

}  // namespace

motleyConn::motleyConn(net::ConnPtr conn, TicketStorePtr t_store,
                       const common::drbg::Seed& len_seed)
    : conn_(std::move(conn)),
      ticketStore_(std::move(t_store)),
      lenDist_(len_seed, kLenDistMin, kLenDistMax, true) {}

asio::awaitable<Result<std::shared_ptr<motleyConn>>> motleyConn::newMotleyClientConn(
    net::ConnPtr conn, TicketStorePtr t_store, std::shared_ptr<const motleyClientArgs> ca) {
  auto seed = common::drbg::NewSeed();
  if (!seed) co_return Fail(seed.error());
  auto c = std::make_shared<motleyConn>(conn, std::move(t_store), *seed);

  if (auto st = conn->SetDeadline(net::Clock::now() + handshakeTimeout); !st) {
    co_return Fail(st.error());
  }
  auto hs = co_await c->clientHandshake(ca->kB, ca->sessionKey);
  if (!hs) co_return Fail(hs.error());
  if (auto st = conn->SetDeadline(net::NoDeadline); !st) co_return Fail(st.error());
  co_return c;
}

Result<void> motleyConn::initCrypto(std::span<const uint8_t> seed) {
  auto sc = motley::initCrypto(seed);
  if (!sc) return Fail(sc.error());
  txCrypto_.emplace(std::move(sc->tx));
  rxCrypto_.emplace(std::move(sc->rx));
  return {};
}

asio::awaitable<Result<bool>> motleyConn::tryTicketHandshake(const motleyTicket& ticket) {
  // Any trouble building the ticket message only costs a key exchange.
  if (!initCrypto(ticket.key)) co_return false;
  const auto pad_len = static_cast<size_t>(common::csrand::IntRange(0, maxTicketPadLength));
  motleyTicketClientHandshake hs(txCrypto_->mac, ticket, pad_len);
  auto msg = hs.generateHandshake();
  if (!msg) co_return false;
  auto w = co_await conn_->Write(*msg);
  if (!w) co_return Fail(w.error());
  co_return true;
}

asio::awaitable<Result<void>> motleyConn::clientHandshake(
    const motleySharedSecret& k_b, const common::uniformdh::PrivateKey& session_key) {
  auto ticket = ticketStore_->getTicket(conn_->RemoteAddr());
  if (!ticket) co_return Fail(ticket.error());
  if (*ticket) {
    auto done = co_await tryTicketHandshake(**ticket);
    if (!done) co_return Fail(done.error());
    if (*done) co_return Result<void>{};
  }

  auto hs = motleyDHClientHandshake::newDHClientHandshake(k_b, session_key);
  if (!hs) co_return Fail(hs.error());
  auto msg = hs->generateHandshake();
  if (!msg) co_return Fail(msg.error());
  if (auto w = co_await conn_->Write(*msg); !w) co_return Fail(w.error());

  auto seed = co_await net::ReadUntil(
      *conn_, receiveBuffer_,
      [&](std::span<const uint8_t> buf) { return hs->parseServerHandshake(buf); },
      kHandshakeReadLimits);
  if (!seed) co_return Fail(seed.error());
  parsePending_ = !receiveBuffer_.Empty();
  co_return initCrypto(*seed);
}

asio::awaitable<Result<size_t>> motleyConn::Write(std::span<const uint8_t> b) {
  makeBurst(frame_, *txCrypto_, b, static_cast<size_t>(lenDist_.Sample()));
  auto w = co_await conn_->Write(frame_);
  if (!w) co_return Fail(w.error());
  co_return b.size();
}

Result<void> motleyConn::decodeBuffered() {
  auto taken =
      decodePackets(receiveState_, *rxCrypto_, receiveBuffer_.MutableData(), receiveDecodedBuffer_,
                    [this](uint8_t type, std::span<const uint8_t> payload) {
                      if (type == packetTypeNewTicket) {
                        ticketStore_->storeTicket(conn_->RemoteAddr(), payload);
                      } else if (type == packetTypePrngSeed) {
                        if (auto seed = common::drbg::SeedFromBytes(payload)) lenDist_.Reset(*seed);
                      }
                    });
  if (!taken) return Fail(taken.error());
  receiveBuffer_.Consume(*taken);
  return {};
}

asio::awaitable<Result<void>> motleyConn::readPackets() {
  if (parsePending_) {
    parsePending_ = false;
    co_return decodeBuffered();
  }
  // What is left over is part of one packet, so making room moves fewer
  // than maxPacketLength bytes.
  auto space = receiveBuffer_.Reserve(kReadSize).first(kReadSize);
  auto n = co_await conn_->Read(space);
  if (!n) co_return Fail(n.error());
  receiveBuffer_.Commit(*n);
  co_return decodeBuffered();
}

asio::awaitable<Result<size_t>> motleyConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t{0};
  while (decodedOff_ == receiveDecodedBuffer_.size()) {
    if (readErr_) co_return Fail(*readErr_);
    if (auto st = co_await readPackets(); !st) readErr_ = st.error();
  }
  const size_t n = std::min(b.size(), receiveDecodedBuffer_.size() - decodedOff_);
  std::memcpy(b.data(), receiveDecodedBuffer_.data() + decodedOff_, n);
  decodedOff_ += n;
  if (decodedOff_ == receiveDecodedBuffer_.size()) {
    receiveDecodedBuffer_.clear();
    decodedOff_ = 0;
  }
  co_return n;
}

}  // namespace vp::transports::motley
