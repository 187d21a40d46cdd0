// The client's ticket handshake: one message, no reply awaited.
//
//   T (112) | P (random padding) | M = MAC(T) | MAC(T | P | M | E)
//
// MAC is the truncated HMAC-SHA256 under the client-to-server MAC key that
// the ticket's key yields, and E the text of the current epoch hour. The
// bridge finds the end of the message through the mark M.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "crypto/hmac.h"
#include "transports/motley/ticket_store.h"

namespace vp::transports::motley {

inline constexpr size_t kMaxTicketPadLength = 1388;

class TicketClientHandshake {
 public:
  // `mac` is the connection's tx MAC; it is left reset for the packet layer.
  TicketClientHandshake(crypto::HmacSha256& mac, const Ticket& ticket, size_t pad_len)
      : mac_(mac), ticket_(ticket), pad_len_(pad_len) {}

  Result<std::vector<uint8_t>> GenerateHandshake();

 private:
  crypto::HmacSha256& mac_;
  const Ticket& ticket_;
  size_t pad_len_;
};

}  // namespace vp::transports::motley
