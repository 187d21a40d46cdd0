// How many processors this process may run on: a cpuset or an affinity mask
// (a container's, a service manager's, taskset's) often allows fewer than
// the machine has. 0 when the system does not say.
#pragma once

#include <cstddef>

namespace vp {

size_t AllowedCpuCount();

}  // namespace vp
