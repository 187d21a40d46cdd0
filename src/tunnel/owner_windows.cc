#include "tunnel/owner.h"

namespace vp::tunnel {

Result<std::string> BecomeOwnerOf(const std::string& dir) {
  // A Windows service is given its account by the service manager, not by
  // taking a folder's owner.
  return dir;
}

}  // namespace vp::tunnel
