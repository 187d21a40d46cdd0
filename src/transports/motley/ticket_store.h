// Session tickets handed out by motley bridges, kept per bridge address.
//
// A bridge may send its client a ticket inside an established connection;
// the client's next connection to that bridge then opens with the short
// ticket handshake instead of a key exchange. Tickets are used at most once
// and are valid for seven days from receipt. One store serves the whole
// process; it mirrors itself to "motley_tickets.json" in the state directory
// so that tickets survive a restart.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/clock.h"
#include "core/error.h"

namespace vp::transports::motley {

inline constexpr size_t ticketKeyLength = 32;
inline constexpr size_t ticketLength = 112;
inline constexpr size_t rawTicketLength = ticketKeyLength + ticketLength;
inline constexpr int64_t ticketLifetime = 7 * 24 * 3600;
inline constexpr const char* ticketFileName = "motley_tickets.json";

// "motley: invalid serialized ticket"
extern const Error errInvalidTicket;

// Unix time in seconds. The store reads the clock only through one of these
// so that expiry can be checked at exact instants.
using UnixClock = std::function<int64_t()>;

struct motleyTicket {
  std::array<uint8_t, ticketKeyLength> key{};
  std::array<uint8_t, ticketLength> ticket{};
  int64_t issuedAt = 0;

  // Valid while now < issuedAt + seven days.
  bool isValid(int64_t now) const { return now < issuedAt + ticketLifetime; }
};

// Splits a raw ticket (key, then ticket) as it arrives from the bridge;
// errInvalidTicket unless it is exactly 144 bytes.
Result<motleyTicket> newTicket(std::span<const uint8_t> raw, int64_t now);

class TicketStore {
 public:
  // Reads the state directory's ticket file, keeping the valid tickets. A
  // missing file gives an empty store; an unreadable one its read error; one
  // that is not a JSON object of tickets "failed to load ticket store
  // '<path>': '<reason>'". Members that do not decode to a 144-byte ticket,
  // and expired ones, are skipped.
  static Result<std::shared_ptr<TicketStore>> Load(const std::string& stateDir,
                                                   UnixClock clock = UnixNow);

  // Takes the ticket for `addr` (host:port) out of the store, so that it is
  // used once whatever happens next, and rewrites the file. An expired
  // ticket is discarded and none is returned. A failed rewrite is returned
  // as the error even when a ticket was taken: the handshake must not go on
  // with a ticket the file may still offer after a restart.
  Result<std::optional<motleyTicket>> getTicket(const std::string& addr);

  // Keeps a raw ticket received on a connection to `addr`, replacing any
  // earlier one, and rewrites the file. Malformed tickets and write failures
  // are dropped silently: a lost ticket only costs a key exchange.
  void storeTicket(const std::string& addr, std::span<const uint8_t> rawT);

  // Rewrites the file from the store; the caller holds the lock. The file
  // is replaced atomically (WriteFileAtomic), so a crash mid-write never
  // leaves a truncated store behind.
  Result<void> serialize();

  const std::string& filePath() const { return filePath_; }

  TicketStore(std::string filePath, UnixClock clock)
      : filePath_(std::move(filePath)), clock_(std::move(clock)) {}

 private:
  std::mutex mu_;
  std::string filePath_;
  UnixClock clock_;
  std::map<std::string, motleyTicket> store_;
};

using TicketStorePtr = std::shared_ptr<TicketStore>;

}  // namespace vp::transports::motley
