// A TCP listener.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/conn.h"

namespace vp::net {

class IoPool;

// Chooses the executor of each accepted connection (IoPool::Picker).
using ExecutorPicker = std::function<asio::any_io_executor()>;

class Listener {
 public:
  // Binds and listens on a numeric endpoint; the acceptor runs on `ex`.
  static Result<std::unique_ptr<Listener>> Listen(asio::any_io_executor ex,
                                                  const asio::ip::tcp::endpoint& ep,
                                                  ExecutorPicker pick = nullptr);
  // Binds and listens with one acceptor on each of `pool`'s workers where
  // the system can share a port among sockets (Linux), so that the worker
  // that accepts a connection serves it, with no hand-over between threads.
  // The port is bound first by one socket that does not share: a port that
  // any other socket holds, sharing or not, fails as Listen would. A pool of
  // one worker has its one acceptor; where sharing is not to be had, or when
  // it fails, this is Listen(main, ep, the pool's picker); without a pool,
  // Listen(main, ep).
  static Result<std::unique_ptr<Listener>> ListenOnWorkers(asio::any_io_executor main,
                                                           const asio::ip::tcp::endpoint& ep,
                                                           IoPool* pool);

  // Accepts the next connection of the first acceptor, placing it on `ex`
  // when one is given, else on the acceptor's own executor when it belongs
  // to a worker, else on the executor the picker chooses, else on the
  // acceptor's own.
  asio::awaitable<Result<ConnPtr>> Accept(std::optional<asio::any_io_executor> ex = std::nullopt);
  // How many acceptors take connections: one, or one per worker.
  size_t Acceptors() const { return acceptors_.size(); }
  asio::any_io_executor AcceptorExecutor(size_t i) const { return acceptors_[i]->get_executor(); }
  // Accepts the next connection of acceptor `i`; with one acceptor, Accept().
  asio::awaitable<Result<ConnPtr>> AcceptOn(size_t i);

  // From any thread. An acceptor of a worker is closed on that worker a
  // moment later; no connection is handed out after this.
  void Close();
  // Closes every acceptor at once from the calling thread, for when none of
  // their executors runs any more (a stopped pool): a close that Close left
  // to a worker may never have run.
  void CloseStopped();
  bool Closed() const { return closed_; }
  // The bound address, "127.0.0.1:40123".
  std::string Addr() const { return addr_; }
  asio::ip::tcp::endpoint Endpoint() const { return endpoint_; }

  // For the accepting tasks of one listener (one per acceptor), so that a
  // condition they meet together is logged once: the first to pause while
  // none is (true) says so, the first to take a connection after that
  // (true) says that, and only the first to stop (true) says why.
  bool NotePaused() { return !paused_.exchange(true); }
  bool NoteAccepted() { return paused_.load(std::memory_order_relaxed) && paused_.exchange(false); }
  bool NoteStopped() { return !stopped_.exchange(true); }

  Listener(asio::ip::tcp::acceptor acceptor, ExecutorPicker pick);
  explicit Listener(std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors);

 private:
  asio::awaitable<Result<ConnPtr>> Accept(asio::ip::tcp::acceptor& acceptor,
                                          asio::any_io_executor target);
  ConnPtr Accepted(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer) const;

  // Shared: a close posted to an acceptor's worker keeps it alive.
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors_;
  ExecutorPicker pick_;
  asio::ip::tcp::endpoint endpoint_;
  std::string addr_;
  // Whether the acceptors belong to workers (ListenOnWorkers), each used on
  // its own thread only.
  bool on_workers_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace vp::net
