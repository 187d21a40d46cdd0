// Reads of the standard input, for a watcher thread that only needs to know
// when it closes.
#pragma once

#include <cstddef>
#include <span>

#include "core/error.h"

namespace vp::runtime {

// Blocks for the next bytes: their count, 0 at the end (the writer closed
// its end), or the error.
Result<size_t> ReadStdin(std::span<char> buf);

}  // namespace vp::runtime
