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

inline constexpr size_t maxTicketPadLength = 1388;

class motleyTicketClientHandshake {
 public:
  // `mac` is the connection's tx MAC; it is left reset for the packet layer.
  motleyTicketClientHandshake(crypto::HmacSha256& mac, const motleyTicket& ticket, size_t padLen)
      : mac_(mac), ticket_(ticket), padLen_(padLen) {}

  Result<std::vector<uint8_t>> generateHandshake();

 private:
  crypto::HmacSha256& mac_;
  const motleyTicket& ticket_;
  size_t padLen_;
};

}  // namespace vp::transports::motley
