#include <cctype>
#include <cstring>

#include "core/system_error.h"

namespace vp {

int ErrnoFromSystem(int code) {
  return code;
}

std::string SystemErrorText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace vp
