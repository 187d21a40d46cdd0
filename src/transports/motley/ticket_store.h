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
#include "crypto/locked_memory.h"
#include "crypto/secret.h"

namespace vp::transports::motley {

inline constexpr size_t kTicketKeyLength = 32;
inline constexpr size_t kTicketLength = 112;
inline constexpr size_t kRawTicketLength = kTicketKeyLength + kTicketLength;
inline constexpr int64_t kTicketLifetime = 7 * 24 * 3600;
inline constexpr const char* kTicketFileName = "motley_tickets.json";

// "motley: invalid serialized ticket"
extern const Error kErrInvalidTicket;

// Unix time in seconds. The store reads the clock only through one of these
// so that expiry can be checked at exact instants.
using UnixClock = std::function<int64_t()>;

struct Ticket {
  std::array<uint8_t, kTicketKeyLength> key{};
  std::array<uint8_t, kTicketLength> ticket{};
  int64_t issued_at = 0;

  Ticket() = default;
  Ticket(const Ticket&) = default;
  Ticket& operator=(const Ticket&) = default;
  // Every copy of the key is wiped as it dies.
  ~Ticket() { crypto::Wipe(key.data(), key.size()); }

  // Valid while now < issued_at + seven days.
  bool IsValid(int64_t now) const { return now < issued_at + kTicketLifetime; }
};

// Splits a raw ticket (key, then ticket) as it arrives from the bridge;
// kErrInvalidTicket unless it is exactly 144 bytes.
Result<Ticket> NewTicket(std::span<const uint8_t> raw, int64_t now);

class TicketStore {
 public:
  // Reads the state directory's ticket file, keeping the valid tickets. A
  // missing file gives an empty store; an unreadable one its read error; one
  // that is not a JSON object of tickets "failed to load ticket store
  // '<path>': '<reason>'". Members that do not decode to a 144-byte ticket,
  // and expired ones, are skipped.
  static Result<std::shared_ptr<TicketStore>> Load(const std::string& state_dir,
                                                   UnixClock clock = UnixNow);

  // Takes the ticket for `addr` (host:port) out of the store, so that it is
  // used once whatever happens next, and rewrites the file. An expired
  // ticket is discarded and none is returned. A failed rewrite is returned
  // as the error even when a ticket was taken: the handshake must not go on
  // with a ticket the file may still offer after a restart.
  Result<std::optional<Ticket>> GetTicket(const std::string& addr);

  // Keeps a raw ticket received on a connection to `addr`, replacing any
  // earlier one, and rewrites the file. Malformed tickets and write failures
  // are dropped silently: a lost ticket only costs a key exchange.
  void StoreTicket(const std::string& addr, std::span<const uint8_t> raw_t);

  // Rewrites the file from the store; the caller holds the lock. The file
  // is replaced atomically (WriteFileAtomic), so a crash mid-write never
  // leaves a truncated store behind.
  Result<void> Serialize();

  const std::string& FilePath() const { return file_path_; }

  TicketStore(std::string file_path, UnixClock clock)
      : file_path_(std::move(file_path)), clock_(std::move(clock)) {}

 private:
  std::mutex mu_;
  std::string file_path_;
  UnixClock clock_;
  // Keys that live as long as the process may: locked, out of core dumps.
  std::map<std::string, Ticket, std::less<>,
           crypto::LockedAllocator<std::pair<const std::string, Ticket>>>
      store_;
};

using TicketStorePtr = std::shared_ptr<TicketStore>;

}  // namespace vp::transports::motley
