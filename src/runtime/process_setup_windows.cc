#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "runtime/process_setup.h"

namespace vp::runtime {

namespace {

bool Usable(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

}  // namespace

bool GuardStandardDescriptors() {
  const bool stdin_open = Usable(STD_INPUT_HANDLE);
  const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int fd = 0; fd <= 2; ++fd) {
    if (Usable(which[fd]) && ::_get_osfhandle(fd) != -1) continue;
    const int got = ::_open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (got >= 0 && got != fd) {
      ::_dup2(got, fd);
      ::_close(got);
    }
  }
  // Text mode would turn each "\n" of a status line into "\r\n".
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
  return stdin_open;
}

void IgnoreBrokenPipes() {
  // Windows raises no signal for a write to a closed pipe or socket.
}

std::optional<uint64_t> DescriptorLimit() {
  return std::nullopt;
}

void RaiseDescriptorLimit(const std::string&) {
  // Sockets are handles on Windows, limited only by memory.
}

}  // namespace vp::runtime
