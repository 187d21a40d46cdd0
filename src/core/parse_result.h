// The outcome of parsing a message from the front of the bytes received so
// far: more bytes are needed, a value was parsed from the first `consumed`
// bytes, or the bytes can never form the message.
//
// "Need more" is a state, not an error: a caller reads on and parses again
// (net::ReadUntil does that loop), and it can never reach a log.
#pragma once

#include <cstddef>
#include <expected>
#include <utility>
#include <variant>

#include "core/error.h"

namespace vp {

template <typename T>
class ParseResult {
 public:
  // A failure, so that a parser can `return Fail(err);`.
  ParseResult(std::unexpected<Error> err) : state_(std::move(err).error()) {}

  static ParseResult NeedMore() { return ParseResult(NeedMoreState{}); }
  static ParseResult Done(T value, size_t consumed) {
    return ParseResult(DoneState{std::move(value), consumed});
  }

  bool NeedsMore() const { return std::holds_alternative<NeedMoreState>(state_); }
  bool IsDone() const { return std::holds_alternative<DoneState>(state_); }
  bool Failed() const { return std::holds_alternative<Error>(state_); }

  // Valid when IsDone().
  T& Value() { return std::get<DoneState>(state_).value; }
  const T& Value() const { return std::get<DoneState>(state_).value; }
  size_t Consumed() const { return std::get<DoneState>(state_).consumed; }
  // Valid when Failed().
  const Error& Err() const { return std::get<Error>(state_); }

 private:
  struct NeedMoreState {};
  struct DoneState {
    T value;
    size_t consumed;
  };
  explicit ParseResult(NeedMoreState s) : state_(s) {}
  explicit ParseResult(DoneState s) : state_(std::move(s)) {}

  std::variant<NeedMoreState, DoneState, Error> state_;
};

}  // namespace vp
