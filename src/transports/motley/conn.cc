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
  static const Error kE = Error::Wrap("motley: operation not supported", vp::kErrNotSupported);
  return kE;
}

namespace {

constexpr size_t kReadSize = kMaxPacketLength;
// The range runs from an empty packet to a full one, the sizes a single padding packet can have on
// the wire.
constexpr int64_t kLenDistMin = kPacketOverhead;
constexpr int64_t kLenDistMax = kMaxPacketLength;
// Each handshake read takes what the largest reply can be; the parser fails
// once that much is buffered without a mark, so the cap is never reached.
constexpr net::ReadLimits kHandshakeReadLimits{.read_size = kMaxHandshakeLength,
                                               .max_buffered = 2 * kMaxHandshakeLength};

}  // namespace

Conn::Conn(net::ConnPtr conn, TicketStorePtr t_store, const common::drbg::Seed& len_seed)
    : conn_(std::move(conn)),
      ticket_store_(std::move(t_store)),
      len_dist_(len_seed, kLenDistMin, kLenDistMax, common::probdist::Bias::kBiased) {}

asio::awaitable<Result<std::shared_ptr<Conn>>> Conn::NewClient(
    net::ConnPtr conn, TicketStorePtr t_store, std::shared_ptr<const ClientArgs> ca) {
  auto seed = common::drbg::NewSeed();
  if (!seed) co_return Fail(seed.error());
  auto c = std::make_shared<Conn>(conn, std::move(t_store), *seed);

  if (auto st = conn->SetDeadline(net::Clock::now() + kHandshakeTimeout); !st) {
    co_return Fail(st.error());
  }
  auto hs = co_await c->ClientHandshake(ca->k_b, ca->session_key);
  if (!hs) co_return Fail(hs.error());
  if (auto st = conn->SetDeadline(net::kNoDeadline); !st) co_return Fail(st.error());
  co_return c;
}

Result<void> Conn::InitCrypto(std::span<const uint8_t> seed) {
  auto sc = motley::InitCrypto(seed);
  if (!sc) return Fail(sc.error());
  tx_crypto_.emplace(std::move(sc->tx));
  rx_crypto_.emplace(std::move(sc->rx));
  return {};
}

asio::awaitable<Result<bool>> Conn::TryTicketHandshake(const Ticket& ticket) {
  // Any trouble building the ticket message only costs a key exchange.
  if (!InitCrypto(ticket.key)) co_return false;
  const auto pad_len = static_cast<size_t>(common::csrand::IntRange(0, kMaxTicketPadLength));
  TicketClientHandshake hs(tx_crypto_->mac, ticket, pad_len);
  auto msg = hs.GenerateHandshake();
  if (!msg) co_return false;
  auto w = co_await conn_->Write(*msg);
  if (!w) co_return Fail(w.error());
  co_return true;
}

asio::awaitable<Result<void>> Conn::ClientHandshake(
    const SharedSecret& k_b, const common::uniformdh::PrivateKey& session_key) {
  auto ticket = ticket_store_->GetTicket(conn_->RemoteAddr());
  if (!ticket) co_return Fail(ticket.error());
  if (*ticket) {
    auto done = co_await TryTicketHandshake(**ticket);
    if (!done) co_return Fail(done.error());
    if (*done) co_return Result<void>{};
  }

  auto hs = DhClientHandshake::New(k_b.Bytes(), session_key);
  if (!hs) co_return Fail(hs.error());
  auto msg = hs->GenerateHandshake();
  if (!msg) co_return Fail(msg.error());
  if (auto w = co_await conn_->Write(*msg); !w) co_return Fail(w.error());

  auto seed = co_await net::ReadUntil(
      *conn_, receive_buffer_,
      [&](std::span<const uint8_t> buf) { return hs->ParseServerHandshake(buf); },
      kHandshakeReadLimits);
  if (!seed) co_return Fail(seed.error());
  parse_pending_ = !receive_buffer_.Empty();
  co_return InitCrypto(seed->Bytes());
}

asio::awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  MakeBurst(frame_, *tx_crypto_, b, static_cast<size_t>(len_dist_.Sample()));
  auto w = co_await conn_->Write(frame_);
  if (!w) co_return Fail(w.error());
  co_return b.size();
}

Result<void> Conn::DecodeBuffered() {
  auto taken = DecodePackets(receive_state_, *rx_crypto_, receive_buffer_.MutableData(),
                             receive_decoded_buffer_,
                             [this](uint8_t type, std::span<const uint8_t> payload) {
                               if (type == kPacketTypeNewTicket) {
                                 ticket_store_->StoreTicket(conn_->RemoteAddr(), payload);
                               } else if (type == kPacketTypePrngSeed) {
                                 if (auto seed = common::drbg::SeedFromBytes(payload))
                                   len_dist_.Reset(*seed);
                               }
                             });
  if (!taken) return Fail(taken.error());
  receive_buffer_.Consume(*taken);
  return {};
}

asio::awaitable<Result<void>> Conn::ReadPackets() {
  if (parse_pending_) {
    parse_pending_ = false;
    co_return DecodeBuffered();
  }
  // What is left over is part of one packet, so making room moves fewer
  // than kMaxPacketLength bytes.
  auto space = receive_buffer_.Reserve(kReadSize).first(kReadSize);
  auto n = co_await conn_->Read(space);
  if (!n) co_return Fail(n.error());
  receive_buffer_.Commit(*n);
  co_return DecodeBuffered();
}

asio::awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t{0};
  while (decoded_off_ == receive_decoded_buffer_.size()) {
    if (read_err_) co_return Fail(*read_err_);
    if (auto st = co_await ReadPackets(); !st) read_err_ = st.error();
  }
  const size_t n = std::min(b.size(), receive_decoded_buffer_.size() - decoded_off_);
  std::memcpy(b.data(), receive_decoded_buffer_.data() + decoded_off_, n);
  decoded_off_ += n;
  if (decoded_off_ == receive_decoded_buffer_.size()) {
    receive_decoded_buffer_.clear();
    decoded_off_ = 0;
  }
  co_return n;
}

}  // namespace vp::transports::motley
