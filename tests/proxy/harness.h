// The test support the proxy tests (and others that start daemons) use,
// under the names they know it by.
#pragma once

#include <optional>
#include <string>

#include "support/daemon.h"
#include "support/process.h"
#include "support/pt.h"

namespace vp::testing {

using TempDir = ScratchDir;

// The whole file, or empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  return ReadWholeFile(path).value_or("");
}

}  // namespace vp::testing
