#include "runtime/hardening.h"

namespace vp::runtime {

Result<void> ForbidCoreDumps() {
  // Windows writes no core files of its own accord; a debugger there needs
  // rights this process does not grant.
  return {};
}

}  // namespace vp::runtime
