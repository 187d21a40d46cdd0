// What a connection's TryWrite took but its stream did not take at once.
//
// An encoding connection cannot take back what it has encoded (a sealed
// frame's nonce is spent, a stream cipher has moved on), so when its stream
// takes only part of the output, the connection reports the whole write as
// taken and sends the rest itself, in the background, ahead of anything
// written after it (Conn::TryWrite). This holds that rest while it is sent.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "net/conn.h"

namespace vp::net {

class UnsentBytes {
 public:
  // Where a buffer goes once it has been sent (a thread's buffer cache).
  using GiveBack = void (*)(std::vector<uint8_t>&&);

  // Whether a send is under way: the connection's TryWrite then declines
  // and its Write waits (Wait).
  bool Sending() const { return sending_; }
  // Why the last send failed; the bytes behind it can never be read, so
  // the connection fails every later write with it.
  const std::optional<Error>& Failure() const { return failure_; }

  // The TryWrite of a connection that encodes each write into a buffer of
  // its own: declines while a send is under way, fails after a failed one,
  // and otherwise has `encode` fill a buffer of `Cache`'s (taken b.size()
  // bytes long) with what goes on `stream` for b, and writes that with the
  // stream's TryWrite. What the stream does not take is sent in the
  // background, holding `self` (the connection this belongs to, shared)
  // while it runs; the buffer goes back to the cache once it is out.
  template <typename Cache, typename Self, typename Encode>
  std::optional<Result<size_t>> TryWrite(Self& self, const ConnPtr& stream,
                                         std::span<const uint8_t> b, Encode&& encode) {
    if (sending_) return std::nullopt;
    if (failure_) return Fail(*failure_);
    std::vector<uint8_t> bytes = Cache::Take(b.size());
    if (Result<void> e = encode(bytes); !e) {
      Cache::Give(std::move(bytes));
      return Fail(e.error());
    }
    auto sent = TryWriteNow(*stream, bytes);
    if (sent && *sent < bytes.size()) {
      Send(self.shared_from_this(), stream, std::move(bytes), *sent, &Cache::Give);
    } else {
      Cache::Give(std::move(bytes));
    }
    if (!sent) return Fail(sent.error());
    return b.size();
  }

  // Completes once no send is under way, with Failure() if there is one.
  // A Close of the stream ends a send at once.
  asio::awaitable<Result<void>> Wait(asio::any_io_executor ex);

 private:
  // Sends bytes[from:] on `stream` in the background, holding `owner` (the
  // connection this belongs to) while it runs, then hands `bytes` to
  // `give_back`.
  void Send(std::shared_ptr<void> owner, ConnPtr stream, std::vector<uint8_t> bytes, size_t from,
            GiveBack give_back);
  // How much of `bytes` the stream's TryWrite took (none when it
  // declined), or its failure.
  static Result<size_t> TryWriteNow(Conn& stream, std::span<const uint8_t> bytes);
  asio::awaitable<void> Run(std::shared_ptr<void> owner, ConnPtr stream, std::vector<uint8_t> bytes,
                            size_t from, GiveBack give_back);
  void Done();

  bool sending_ = false;
  std::optional<Error> failure_;
  // Made only for a Wait that has to wait.
  std::unique_ptr<asio::steady_timer> done_;
};

}  // namespace vp::net
