// Reading and writing whole pieces of a connection's stream in coroutine
// tests.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "net/conn.h"

namespace vp::testing {

// Exactly n bytes, or the failure of the read that came short.
inline boost::asio::awaitable<Result<std::vector<uint8_t>>> ReadN(net::Conn& c, size_t n) {
  std::vector<uint8_t> out(n);
  if (auto r = co_await net::ReadFull(c, out); !r) co_return Fail(r.error());
  co_return out;
}

// At most n bytes as text: fewer when the stream ends or fails first.
inline boost::asio::awaitable<std::string> ReadUpTo(net::Conn& c, size_t n) {
  std::string got;
  std::vector<uint8_t> buf(70000);
  while (got.size() < n) {
    auto r = co_await c.Read(std::span(buf).first(std::min(buf.size(), n - got.size())));
    if (!r) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return got;
}

// All of `data`, in Writes of at most `chunk` bytes each (so that the other
// direction gets its turn in between), or the first failure.
inline boost::asio::awaitable<Result<void>> WriteAll(
    net::Conn& c, std::span<const uint8_t> data,
    size_t chunk = std::numeric_limits<size_t>::max()) {
  for (size_t off = 0; off < data.size();) {
    const size_t n = std::min(chunk, data.size() - off);
    if (auto w = co_await c.Write(data.subspan(off, n)); !w) co_return Fail(w.error());
    off += n;
  }
  co_return Result<void>{};
}

// Everything `c` gives until its stream ends or fails.
inline boost::asio::awaitable<std::vector<uint8_t>> ReadToEnd(net::Conn& c) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = co_await c.Read(buf);
    if (!r) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
}

}  // namespace vp::testing
