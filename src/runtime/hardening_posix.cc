#include <cerrno>

#include "core/format.h"
#include "runtime/hardening.h"

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

namespace vp::runtime {

Result<void> ForbidCoreDumps() {
#ifdef __linux__
  std::string failed;
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    failed = Sprintf("PR_SET_DUMPABLE: %s", ErrnoText(errno));
  }
  const rlimit none{0, 0};
  // A service manager may refuse setrlimit (systemd's ~@resources); a soft
  // limit that is 0 already is as good.
  if (rlimit now{}; ::setrlimit(RLIMIT_CORE, &none) != 0 &&
                    (::getrlimit(RLIMIT_CORE, &now) != 0 || now.rlim_cur != 0)) {
    if (!failed.empty()) failed += ", ";
    failed += Sprintf("RLIMIT_CORE: %s", ErrnoText(errno));
  }
  if (!failed.empty()) return Fail(Sprintf("core dumps may still be written (%s)", failed));
  return {};
#else
  return {};
#endif
}

}  // namespace vp::runtime
