#include <cstdlib>

#include "pt/process_env.h"

namespace vp::pt {

std::optional<std::string> ProcessEnvVar(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace vp::pt
