// nimbus: a UniformDH key exchange hidden behind random padding, then the
// stream under AES-128-CTR. Each side marks the start of its data with a
// magic value derived from the shared secret, so the receiver finds the data
// by searching for the peer's magic behind up to 8194 bytes of padding.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "core/byte_queue.h"
#include "crypto/aes_ctr.h"
#include "net/conn.h"
#include "net/unsent.h"
#include "transports/base/base.h"
#include "transports/nimbus/magic.h"

namespace vp::transports::nimbus {

namespace asio = boost::asio;

inline constexpr size_t kKeyLen = 16;
inline constexpr auto kClientHandshakeTimeout = std::chrono::seconds(30);
inline constexpr auto kServerHandshakeTimeout = std::chrono::seconds(30);

// The keys of both directions, from the 192-byte shared secret.
struct Keys {
  std::array<uint8_t, 32> init_secret, init_magic, resp_secret, resp_magic;
};
Keys Kdf(std::span<const uint8_t> shared_secret);

class Conn final : public net::WrappedConn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(net::ConnPtr inner, base::Role role)
      : WrappedConn(std::move(inner)), is_initiator_(role == base::Role::kClient) {}

  // Runs the key exchange under the handshake deadline.
  asio::awaitable<Result<void>> Handshake();

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Ready at once while the peer's magic is still to be found (the Read
  // looks for it) or bytes read past it wait; otherwise when the stream is.
  asio::awaitable<Result<void>> WaitReadable() override;
  bool ReadableOrNotify(ReadyHandler ready) override;
  // Once the peer's magic has been found and the first write has sent the
  // own: TryRead decrypts what the stream has; TryWrite takes all of b, and
  // what the stream does not take at once is sent in the background.
  std::optional<Result<size_t>> TryRead(std::span<uint8_t> b) override;
  std::optional<Result<size_t>> TryWrite(std::span<const uint8_t> b) override;
  asio::awaitable<Result<void>> Flush() override;

 private:
  asio::awaitable<Result<void>> FindPeerMagic();
  // Decrypted bytes read past the magic, into b.
  size_t ReadBuffered(std::span<uint8_t> b);

  bool is_initiator_;
  std::optional<Magic> rx_magic_, tx_magic_;
  // How much of rx_buf_ TryRead has searched for the peer's magic.
  size_t rx_searched_ = 0;
  ByteQueue rx_buf_;  // bytes read past the magic, not yet consumed
  std::optional<crypto::AesCtr> rx_, tx_;
  net::UnsentBytes unsent_;
};

class Transport final : public base::Transport {
 public:
  Result<base::ClientFactoryPtr> ClientFactory(const std::string& state_dir) const override;
  std::string Name() const override { return "nimbus"; }
  std::vector<std::string> ServerOptionKeys() const override { return {}; }
  Result<base::ServerFactoryPtr> ServerFactory(
      const std::string& state_dir, const std::optional<vp::Args>& options) const override;
};

base::TransportPtr NewTransport();

}  // namespace vp::transports::nimbus
