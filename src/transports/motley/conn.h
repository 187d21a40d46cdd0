// A motley client connection: the handshake, then the stream carried in
// encrypted, authenticated packets, each write one burst of shaped length.
//
// One task reads and one task writes at a time: the receive side (buffers,
// receive state, rx crypto) belongs to the reader, the tx crypto and the
// burst buffer to the writer. The length distribution locks itself; the
// ticket store is shared by the whole process and locks itself.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "common/drbg/drbg.h"
#include "common/probdist/probdist.h"
#include "core/byte_queue.h"
#include "net/conn.h"
#include "transports/motley/client_args.h"
#include "transports/motley/crypto_state.h"
#include "transports/motley/packet.h"
#include "transports/motley/ticket_store.h"

namespace vp::transports::motley {

namespace asio = boost::asio;

inline constexpr auto kHandshakeTimeout = std::chrono::seconds(60);

// "motley: operation not supported"; also Is(vp::ErrNotSupported).
const Error& ErrNotSupported();

class Conn final : public net::Conn {
 public:
  // Runs the client handshake over the dialled `conn` within 60 seconds:
  // the ticket handshake when the store holds a ticket for the bridge,
  // otherwise UniformDH keyed by the password. Does not close `conn`.
  static asio::awaitable<Result<std::shared_ptr<Conn>>> NewClient(
      net::ConnPtr conn, TicketStorePtr t_store, std::shared_ptr<const ClientArgs> ca);

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  void Close() override { conn_->Close(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  // The connection keeps its own handshake deadline; callers get none.
  Result<void> SetDeadline(net::TimePoint) override { return Fail(ErrNotSupported()); }
  Result<void> SetReadDeadline(net::TimePoint) override { return Fail(ErrNotSupported()); }
  Result<void> SetWriteDeadline(net::TimePoint) override { return Fail(ErrNotSupported()); }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }

  Conn(net::ConnPtr conn, TicketStorePtr t_store, const common::drbg::Seed& len_seed);

 private:
  asio::awaitable<Result<void>> ClientHandshake(const SharedSecret& k_b,
                                                const common::uniformdh::PrivateKey& session_key);
  asio::awaitable<Result<bool>> TryTicketHandshake(const Ticket& ticket);
  Result<void> InitCrypto(std::span<const uint8_t> seed);
  // Reads once and decodes every whole packet buffered; a packet's payload
  // is appended to decoded_.
  asio::awaitable<Result<void>> ReadPackets();
  Result<void> DecodeBuffered();

  net::ConnPtr conn_;
  TicketStorePtr ticket_store_;
  common::probdist::WeightedDist len_dist_;

  // Received bytes not yet parsed.
  ByteQueue receive_buffer_;
  // Bytes that came in with the end of the handshake and have not been
  // parsed yet; they are decoded before anything more is read.
  bool parse_pending_ = false;
  std::vector<uint8_t> receive_decoded_buffer_;
  size_t decoded_off_ = 0;
  std::optional<Error> read_err_;
  RxState receive_state_;

  std::optional<CryptoState> tx_crypto_;
  std::optional<CryptoState> rx_crypto_;
  std::vector<uint8_t> frame_;
};

}  // namespace vp::transports::motley
