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
#include "transports/base/base.h"
#include "transports/nimbus/magic.h"

namespace vp::transports::nimbus {

namespace asio = boost::asio;

inline constexpr size_t keyLen = 16;
inline constexpr auto clientHandshakeTimeout = std::chrono::seconds(30);
inline constexpr auto serverHandshakeTimeout = std::chrono::seconds(30);

// The keys of both directions, from the 192-byte shared secret.
struct Keys {
  std::array<uint8_t, 32> initSecret, initMagic, respSecret, respMagic;
};
Keys kdf(std::span<const uint8_t> sharedSecret);

class nimbusConn final : public net::WrappedConn {
 public:
  nimbusConn(net::ConnPtr inner, bool isInitiator)
      : WrappedConn(std::move(inner)), isInitiator_(isInitiator) {}

  // Runs the key exchange under the handshake deadline.
  asio::awaitable<Result<void>> handshake();

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Ready at once while the peer's magic is still to be found (the Read
  // looks for it) or bytes read past it wait; otherwise when the stream is.
  asio::awaitable<Result<void>> WaitReadable() override;
  bool ReadableOrNotify(ReadyHandler ready) override;

 private:
  asio::awaitable<Result<void>> findPeerMagic();

  bool isInitiator_;
  std::optional<Magic> rxMagic_, txMagic_;
  ByteQueue rxBuf_;  // bytes read past the magic, not yet consumed
  std::optional<crypto::AesCtr> rx_, tx_;
};

class Transport final : public base::Transport {
 public:
  Result<base::ClientFactoryPtr> ClientFactory(const std::string& stateDir) const override;
  std::string Name() const override { return "nimbus"; }
  std::vector<std::string> ServerOptionKeys() const override { return {}; }
  Result<base::ServerFactoryPtr> ServerFactory(
      const std::string& stateDir, const std::optional<vp::Args>& options) const override;
};

base::TransportPtr NewTransport();

}  // namespace vp::transports::nimbus
