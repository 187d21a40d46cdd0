#include <unistd.h>

#include <cerrno>

#include "runtime/stdin_reader.h"

namespace vp::runtime {

Result<size_t> ReadStdin(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Error::FromErrno(errno));
  }
}

}  // namespace vp::runtime
