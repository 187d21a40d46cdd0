// A 63-bit source that replays a fixed list of words and counts them, to pin
// how many words each derived draw consumes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace vp::testing {

struct ScriptedSource {
  std::vector<int64_t> words;
  size_t used = 0;
  int64_t Int63() {
    if (used >= words.size()) throw std::out_of_range("script exhausted");
    return words[used++];
  }
};

}  // namespace vp::testing
