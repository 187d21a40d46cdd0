#include <windows.h>

#include "core/wide_path.h"
#include "pt/process_env.h"

namespace vp::pt {

// The narrow environment is in the ANSI code page, which cannot hold every
// character of a path Tor gives (a state folder under a user name in
// another script): read the UTF-16 one.
std::optional<std::string> ProcessEnvVar(const std::string& name) {
  const std::wstring wname = Widen(name);
  std::wstring value(64, L'\0');
  for (int tries = 0; tries < 4; ++tries) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // n counts the terminator only when the buffer was too small.
    if (n < value.size()) {
      value.resize(n);
      return Narrow(value);
    }
    value.assign(n, L'\0');
  }
  return std::nullopt;
}

}  // namespace vp::pt
