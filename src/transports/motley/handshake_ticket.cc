#include "transports/motley/handshake_ticket.h"

#include "common/csrand/csrand.h"
#include "core/clock.h"
#include "transports/motley/crypto_state.h"
#include "transports/motley/handshake.h"

namespace vp::transports::motley {

Result<std::vector<uint8_t>> TicketClientHandshake::GenerateHandshake() {
  std::vector<uint8_t> msg(kTicketLength + pad_len_);
  std::copy(ticket_.ticket.begin(), ticket_.ticket.end(), msg.begin());
  common::csrand::Bytes(std::span(msg).subspan(kTicketLength));
  mac_.Reset();
  mac_.Update(ticket_.ticket);
  const auto mark = TruncatedMac(mac_);
  msg.insert(msg.end(), mark.begin(), mark.end());

  // The MAC covers the whole message up to here, then the hour.
  const std::string hour = EpochHourText(EpochHour(UnixNow()));
  mac_.Reset();
  mac_.Update(msg);
  mac_.Update(std::span(reinterpret_cast<const uint8_t*>(hour.data()), hour.size()));
  const auto tag = TruncatedMac(mac_);
  msg.insert(msg.end(), tag.begin(), tag.end());
  mac_.Reset();
  return msg;
}

}  // namespace vp::transports::motley
