// brume: a seed exchange with a magic value and random padding, then the
// stream under AES-128 in counter mode.
//
// Each side sends, without waiting for the other: its 16-byte seed in the
// clear, then, encrypted with its padding stream mac(padding string, seed),
// the magic value, a padding length (0 to 8192) and that much random
// padding. The data streams are derived from both seeds (the initiator's
// first), one per direction, each starting at its IV. After the handshake
// the connection carries the caller's bytes encrypted, with no framing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "crypto/aes_ctr.h"
#include "net/conn.h"
#include "net/unsent.h"
#include "transports/base/base.h"

namespace vp::transports::brume {

namespace asio = boost::asio;

inline constexpr uint32_t kMagicValue = 0x2BF5CA7E;
inline constexpr uint32_t kMaxPadding = 8192;
inline constexpr size_t kSeedLen = 16;
inline constexpr size_t kKeyLen = 16;
inline constexpr size_t kHsLen = 8;
inline constexpr std::chrono::seconds kClientHandshakeTimeout{30};
inline constexpr std::chrono::seconds kServerHandshakeTimeout{30};

inline constexpr std::string_view kInitiatorPadString = "Initiator obfuscation padding";
inline constexpr std::string_view kResponderPadString = "Responder obfuscation padding";
inline constexpr std::string_view kInitiatorDataString = "Initiator obfuscated data";
inline constexpr std::string_view kResponderDataString = "Responder obfuscated data";

class Transport final : public base::Transport {
 public:
  Result<base::ClientFactoryPtr> ClientFactory(const std::string& state_dir) const override;
  std::string Name() const override { return "brume"; }
  std::vector<std::string> ServerOptionKeys() const override { return {}; }
  Result<base::ServerFactoryPtr> ServerFactory(
      const std::string& state_dir, const std::optional<vp::Args>& options) const override;
};

// The transport as the registry holds it.
base::TransportPtr NewTransport();

// Key and IV cut from SHA-256(s || x || s).
struct KeyIv {
  std::array<uint8_t, kKeyLen> key;
  std::array<uint8_t, kKeyLen> iv;
};
KeyIv Mac(std::string_view s, std::span<const uint8_t> x);

// The connection after a successful handshake. Reading decrypts in place,
// so the connection is readable exactly when its stream is; writing
// encrypts into a buffer that lives only for that write (an idle connection
// holds none) and is one write on the underlying connection. One reader and
// one writer may run at once.
class Conn final : public net::WrappedConn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(net::ConnPtr conn, base::Role role);

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  asio::awaitable<Result<void>> WaitReadable() override { return inner_->WaitReadable(); }
  bool ReadableOrNotify(ReadyHandler ready) override {
    return inner_->ReadableOrNotify(std::move(ready));
  }
  std::optional<Result<size_t>> TryRead(std::span<uint8_t> b) override;
  // Takes all of b: what the stream does not take at once is sent in the
  // background, and Write and Flush wait for it.
  std::optional<Result<size_t>> TryWrite(std::span<const uint8_t> b) override;
  asio::awaitable<Result<void>> Flush() override;

  // Runs the handshake over the underlying connection (no deadline of its own).
  asio::awaitable<Result<void>> Handshake();

 private:
  void Kdf(std::span<const uint8_t, kSeedLen> seed, std::span<const uint8_t, kSeedLen> peer_seed);

  bool is_initiator_;
  std::unique_ptr<crypto::AesCtr> rx_, tx_;
  net::UnsentBytes unsent_;
};

// Both set a 30-second deadline on `conn` for the handshake and clear it
// afterwards. On failure the client side's caller closes `conn`.
asio::awaitable<Result<std::shared_ptr<Conn>>> NewClientConn(net::ConnPtr conn);
asio::awaitable<Result<std::shared_ptr<Conn>>> NewServerConn(net::ConnPtr conn);

}  // namespace vp::transports::brume
