// The proxy's answer to CONNECT, read as the bytes arrive: the response head
// and whatever the proxy sent after it in the same reads. No I/O, so the
// dialer's coroutine and the fuzzer drive the same code:
//
//   for (;;) { Parse(); if done, stop; Space(); read into it; Commit(n); }
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace vp::proxy {

class ConnectReplyReader {
 public:
  // What one read may add.
  static constexpr size_t kReadChunk = 4096;
  // The longest response head, whatever the reads: Beast's own limit,
  // applied to the whole head. The buffer never needs more than that plus
  // one read.
  static constexpr size_t kHeaderLimit = 8192;

  ConnectReplyReader();

  // Parses what has arrived: true once the head is complete, false while
  // more is needed; fails on a malformed head.
  Result<bool> Parse();
  // Where the next read goes; fails when the head has grown too long.
  Result<std::span<uint8_t>> Space();
  // Takes the n bytes a read put into Space().
  void Commit(size_t n);
  // Some of the answer has arrived, so an end of stream now cuts it short.
  bool Started() const { return buf_.size() > 0 || parser_.got_some(); }

  // After a complete head: success for a 200 answer, otherwise the proxy's
  // refusal with its status code and reason phrase.
  Result<void> Outcome() const;
  int Status() const { return static_cast<int>(parser_.get().result_int()); }
  // After a complete head: the bytes that came after it.
  std::vector<uint8_t> Rest() const;

 private:
  boost::beast::http::response_parser<boost::beast::http::empty_body> parser_;
  boost::beast::flat_buffer buf_;
  // The reason phrase as the proxy sent it (the parser would substitute the
  // stock phrase for an empty one), kept for the error text.
  std::optional<std::string> reason_;
  size_t parsed_ = 0;  // bytes of the head the parser has taken
};

}  // namespace vp::proxy
