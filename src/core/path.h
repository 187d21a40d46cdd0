// Lexical file-path helpers.
#pragma once

#include <string>
#include <string_view>

namespace vp {

// The shortest path naming the same file by lexical processing only: repeated
// separators collapse, "." elements go, ".." removes the element before it
// (and is dropped right after the root). An empty path becomes ".".
std::string CleanPath(std::string_view path);

// dir and name joined by a single '/', then cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace vp
