// What a front end builds once and every listener and handler reads: the
// main io_context's executor, where handlers report, and the worker pool.
// It outlives every listener and handler it serves.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "net/io_pool.h"
#include "net/listener.h"
#include "runtime/handler_count.h"

namespace vp::runtime {

struct Context {
  // The main io_context's executor: accepting tasks run there, and the
  // monitor takes its reports there.
  boost::asio::any_io_executor main;
  // The termination monitor, or an embedded instance's count; null in tests
  // that run handlers without one.
  HandlerCount* handlers = nullptr;
  // Null in tests: accepted connections then stay on the accepting executor.
  net::IoPool* pool = nullptr;

  // Where a listener places the connections it accepts.
  net::ExecutorPicker Picker() const { return pool ? pool->Picker() : nullptr; }
  // A listener that accepts on every worker where it can, else on main.
  Result<std::unique_ptr<net::Listener>> Listen(const boost::asio::ip::tcp::endpoint& ep) const {
    return net::Listener::ListenOnWorkers(main, ep, pool);
  }
};

}  // namespace vp::runtime
