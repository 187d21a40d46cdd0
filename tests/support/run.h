// Running coroutines to completion in tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>

namespace vp::testing {

namespace asio = boost::asio;

// Runs `co` on a fresh io_context of the calling thread until it finishes,
// at most `limit` long; fails the test by throwing when it does not finish.
template <typename T>
T RunCo(asio::awaitable<T> co, std::chrono::seconds limit = std::chrono::seconds(30)) {
  asio::io_context ctx(1);
  auto fut = asio::co_spawn(ctx, std::move(co), asio::use_future);
  ctx.run_for(limit);
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("coroutine did not finish in time");
  }
  return fut.get();
}

}  // namespace vp::testing

// ASSERT_* cannot be used inside a coroutine (it returns); this ends the
// coroutine instead. Only for coroutines returning awaitable<void>.
#define CO_ASSERT(cond)                     \
  do {                                      \
    if (!(cond)) {                          \
      ADD_FAILURE() << "failed: " << #cond; \
      co_return;                            \
    }                                       \
  } while (0)
