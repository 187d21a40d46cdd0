/*
 * Sends the tail of a partly taken write in the background and lets later writers wait for it.
 * Send raises sending_ and spawns Run, which writes the tail, returns the buffer, stores an error
 * in failure_ and calls Done. Done lowers the flag and cancels the timer that Wait sleeps on, so
 * Wait can report the outcome.
 */
#include "net/unsent.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vp::net {

Result<size_t> UnsentBytes::TryWriteNow(Conn& stream, std::span<const uint8_t> bytes) {
  auto w = stream.TryWrite(bytes);
  // A decline counts as zero bytes taken, so TryWrite then sends a non-empty buffer whole, from
  // offset 0.
  if (!w) return 0;
  return std::move(*w);
}

void UnsentBytes::Send(std::shared_ptr<void> owner, ConnPtr stream, std::vector<uint8_t> bytes,
                       size_t from, GiveBack give_back) {
  // Raised before the spawn, so a TryWrite that comes before Run has started already declines.
  sending_ = true;
  auto ex = stream->Executor();
  asio::co_spawn(ex, Run(owner, stream, std::move(bytes), from, give_back),
                 [this, owner, stream](std::exception_ptr e) {
                   if (!e) return;
                   // Only an allocation can fail in there; the stream is
                   // then beyond repair.
                   failure_ = Error("sending the rest of a write failed");
                   stream->Close();
                   Done();
                 });
}

asio::awaitable<void> UnsentBytes::Run(std::shared_ptr<void> owner, ConnPtr stream,
                                       std::vector<uint8_t> bytes, size_t from,
                                       GiveBack give_back) {
  (void)owner;  // held until the bytes are out
  auto w = co_await stream->Write(std::span<const uint8_t>(bytes).subspan(from));
  give_back(std::move(bytes));
  if (!w) failure_ = w.error();
  Done();
}

void UnsentBytes::Done() {
  sending_ = false;
  if (done_) done_->cancel();
}

asio::awaitable<Result<void>> UnsentBytes::Wait(asio::any_io_executor ex) {
  if (sending_) {
    if (!done_) done_ = std::make_unique<asio::steady_timer>(ex);
    // Waking proves nothing by itself: another Send may have begun before this coroutine resumes,
    // so the flag decides.
    while (sending_) {
      done_->expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await done_->async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    done_.reset();
  }
  if (failure_) co_return Fail(*failure_);
  co_return Result<void>{};
}

}  // namespace vp::net
