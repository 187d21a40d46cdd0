#include "runtime/version.h"

#include "runtime/build_version.h"

namespace vp::runtime {

std::string GetVersion() {
  return std::string("vesperproxy-") + kVersion;
}

}  // namespace vp::runtime
