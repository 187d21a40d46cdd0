// What a front end builds once and every listener and handler reads: the
// main io_context's executor, the termination monitor and the worker pool.
// It lives until the process ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "net/io_pool.h"
#include "net/listener.h"
#include "runtime/termmon.h"

namespace vp::runtime {

struct Context {
  // The main io_context's executor: accepting tasks run there, and the
  // monitor takes its reports there.
  boost::asio::any_io_executor main;
  // Null in tests that run handlers without a monitor.
  TermMonitor* term_mon = nullptr;
  // Null in tests: accepted connections then stay on the accepting executor.
  net::IoPool* pool = nullptr;

  // Where a listener places the connections it accepts.
  net::ExecutorPicker Picker() const { return pool ? pool->Picker() : nullptr; }
};

}  // namespace vp::runtime
