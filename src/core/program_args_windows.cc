#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include "core/program_args.h"
#include "core/wide_path.h"

namespace vp {

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  int n = 0;
  // Split by the rules the C runtime splits main's arguments by (quotes,
  // backslashes before a quote).
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> args;
  if (wide == nullptr) {
    // Only when out of memory: main's arguments are then the best there is.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  args.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace vp
