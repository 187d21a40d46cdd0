// One variable of this process's environment, as UTF-8; none when unset.
#pragma once

#include <optional>
#include <string>

namespace vp::pt {

std::optional<std::string> ProcessEnvVar(const std::string& name);

}  // namespace vp::pt
