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

inline constexpr auto handshakeTimeout = std::chrono::seconds(60);

// "motley: operation not supported"; also Is(vp::ErrNotSupported).
const Error& ErrNotSupported();

class motleyConn final : public net::Conn {
 public:
  // Runs the client handshake over the dialled `conn` within 60 seconds:
  // the ticket handshake when the store holds a ticket for the bridge,
  // otherwise UniformDH keyed by the password. Does not close `conn`.
  static asio::awaitable<Result<std::shared_ptr<motleyConn>>> newMotleyClientConn(
      net::ConnPtr conn, TicketStorePtr tStore, std::shared_ptr<const motleyClientArgs> ca);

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

  motleyConn(net::ConnPtr conn, TicketStorePtr tStore, const common::drbg::Seed& lenSeed);

 private:
  asio::awaitable<Result<void>> clientHandshake(const motleySharedSecret& kB,
                                                const common::uniformdh::PrivateKey& sessionKey);
  asio::awaitable<Result<bool>> tryTicketHandshake(const motleyTicket& ticket);
  Result<void> initCrypto(std::span<const uint8_t> seed);
  // Reads once and decodes every whole packet buffered; a packet's payload
  // is appended to decoded_.
  asio::awaitable<Result<void>> readPackets();
  Result<void> decodeBuffered();

  net::ConnPtr conn_;
  TicketStorePtr ticketStore_;
  common::probdist::WeightedDist lenDist_;

  // Received bytes not yet parsed.
  ByteQueue receiveBuffer_;
  // Bytes that came in with the end of the handshake and have not been
  // parsed yet; they are decoded before anything more is read.
  bool parsePending_ = false;
  std::vector<uint8_t> receiveDecodedBuffer_;
  size_t decodedOff_ = 0;
  std::optional<Error> readErr_;
  motleyRxState receiveState_;

  std::optional<motleyCryptoState> txCrypto_;
  std::optional<motleyCryptoState> rxCrypto_;
  std::vector<uint8_t> frame_;
};

}  // namespace vp::transports::motley
