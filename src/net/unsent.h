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
  // and its Write waits.
  bool Sending() const { return sending_; }
  // Why the last send failed; the bytes behind it can never be read, so
  // the connection fails every later write with it.
  const std::optional<Error>& Failure() const { return failure_; }

  // Writes `bytes`, the encoding of what the caller's TryWrite took, with
  // `stream`'s TryWrite, and sends what it does not take in the background
  // (Send), holding `self` (the connection this belongs to, shared) while
  // it runs. `bytes` goes to `give_back` once it is out, or at once when
  // the stream fails; that failure is returned. Not while a send is under
  // way.
  template <typename Self>
  Result<void> Write(Self& self, const ConnPtr& stream, std::vector<uint8_t> bytes,
                     GiveBack give_back) {
    auto sent = TryWriteNow(*stream, bytes);
    if (sent && *sent < bytes.size()) {
      Send(self.shared_from_this(), stream, std::move(bytes), *sent, give_back);
    } else {
      give_back(std::move(bytes));
    }
    if (!sent) return Fail(sent.error());
    return {};
  }

  // Sends bytes[from:] on `stream` in the background, holding `owner` (the
  // connection this belongs to) while it runs, then hands `bytes` to
  // `give_back`. Not while a send is under way.
  void Send(std::shared_ptr<void> owner, ConnPtr stream, std::vector<uint8_t> bytes, size_t from,
            GiveBack give_back);

  // Completes once no send is under way, with Failure() if there is one.
  // A Close of the stream ends a send at once.
  asio::awaitable<Result<void>> Wait(asio::any_io_executor ex);

 private:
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
