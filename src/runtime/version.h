// The program's name and version as both front ends print it.
#pragma once

#include <string>

namespace vp::runtime {

// "vesperproxy-<version>".
std::string GetVersion();

}  // namespace vp::runtime
