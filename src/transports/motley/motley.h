// The motley transport, client side only: a UniformDH handshake keyed by
// the bridge's password (or a session ticket from an earlier connection),
// then AES-256-CTR packets authenticated with truncated HMAC-SHA256.
//
// Client arguments: password, the bridge's 20-byte secret in Base32.
#pragma once

#include "transports/base/base.h"
#include "transports/motley/ticket_store.h"

namespace vp::transports::motley {

namespace asio = boost::asio;

inline constexpr const char* kTransportName = "motley";

class Transport final : public base::Transport {
 public:
  // Loads the process's ticket store from the state directory.
  Result<base::ClientFactoryPtr> ClientFactory(const std::string& state_dir) const override;
  std::string Name() const override { return kTransportName; }
  std::vector<std::string> ServerOptionKeys() const override { return {}; }
  // "server not supported": there is no motley bridge side here.
  Result<base::ServerFactoryPtr> ServerFactory(
      const std::string& state_dir, const std::optional<vp::Args>& options) const override;
};

// The transport for the registry.
base::TransportPtr NewTransport();

class ClientFactory final : public base::ClientFactory {
 public:
  ClientFactory(base::TransportPtr transport, TicketStorePtr store)
      : transport_(std::move(transport)), ticket_store_(std::move(store)) {}

  base::TransportPtr Transport() const override { return transport_; }
  Result<base::ParsedArgsPtr> ParseArgs(const Args& args) const override;
  asio::awaitable<Result<base::ConnPtr>> Dial(std::string network, std::string address,
                                              base::DialFunc dial,
                                              base::ParsedArgsPtr args) const override;

  const TicketStorePtr& TicketStore() const { return ticket_store_; }

 private:
  base::TransportPtr transport_;
  TicketStorePtr ticket_store_;
};

}  // namespace vp::transports::motley
