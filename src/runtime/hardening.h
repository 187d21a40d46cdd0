// Start-up hardening of the process itself, before it holds any key.
//
// A bridge's identity key is what a censor most wants: a core file, or a
// debugger attached by the same user, would hand it out. Unless the operator
// asks for core dumps (-allowCoreDumps, for debugging), the process makes
// itself non-dumpable, which also refuses ptrace attaches by its own user and
// makes its /proc/<pid> files root's, and sets its core size limit to 0.
#pragma once

#include "core/error.h"

namespace vp::runtime {

// Non-dumpable, core limit 0. A step the platform refuses is reported; the
// steps that did take stay in force.
Result<void> ForbidCoreDumps();

}  // namespace vp::runtime
