#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/format.h"
#include "tunnel/owner.h"

namespace vp::tunnel {

Result<std::string> BecomeOwnerOf(const std::string& dir) {
  struct stat st {};
  if (::geteuid() != 0 || ::stat(dir.c_str(), &st) != 0 || st.st_uid == 0) return dir;
  if (::chdir(dir.c_str()) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(st.st_gid) != 0 ||
      ::setuid(st.st_uid) != 0) {
    return Fail(Sprintf("cannot take the owner (uid %d) of %s: %s", uint64_t{st.st_uid}, dir,
                        ErrnoText(errno)));
  }
  return std::string(".");
}

}  // namespace vp::tunnel
