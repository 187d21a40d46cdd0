// The owner of the state folder, for a tunnel that a service manager starts.
#pragma once

#include <string>

#include "core/error.h"

namespace vp::tunnel {

// Run by root on a directory another user owns (a unit's dynamic user),
// goes on as that owner, so that the files the transport rewrites as it
// loads the identity stay theirs (root-owned ones would lock the service
// out). The directory is entered first: its parents (/var/lib/private) may
// be closed to the owner outside the service. Returns the path to use.
Result<std::string> BecomeOwnerOf(const std::string& dir);

}  // namespace vp::tunnel
