#include <windows.h>

#include "core/system_error.h"
#include "runtime/stdin_reader.h"

namespace vp::runtime {

Result<size_t> ReadStdin(std::span<char> buf) {
  DWORD got = 0;
  if (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf.data(), static_cast<DWORD>(buf.size()), &got,
                 nullptr)) {
    return got;
  }
  const DWORD err = ::GetLastError();
  // A pipe whose writer closed its end is the end of the input.
  if (err == ERROR_BROKEN_PIPE) return 0;
  return Fail(Error::FromErrno(ErrnoFromSystem(static_cast<int>(err))));
}

}  // namespace vp::runtime
