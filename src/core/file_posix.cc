#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/file.h"
#include "core/file_detail.h"
#include "core/format.h"

namespace vp {

namespace {

// "debian-tor (uid 107)", or only the number when it has no name.
std::string EffectiveUser() {
  const uid_t uid = ::geteuid();
  passwd pw{};
  passwd* found = nullptr;
  char buf[1024];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return Sprintf("%s (uid %d)", found->pw_name, uint64_t{uid});
  }
  return Sprintf("uid %d", uint64_t{uid});
}

}  // namespace

namespace detail {

std::string AccessAdvice(const std::string& path) {
  return Sprintf("%s and the directory it is in must belong to user %s, which this program runs as",
                 path, EffectiveUser());
}

}  // namespace detail

Result<void> MakeDirectories(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    const std::string prefix = dir.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return Fail(FileError("mkdir", prefix, err));
  }
  return {};
}

int WriteFull(int fd, std::string_view data) {
  for (size_t off = 0; off < data.size();) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    off += static_cast<size_t>(n);
  }
  return 0;
}

Result<int> OpenForAppend(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  return fd;
}

Result<std::string> ReadFile(const std::string& path, size_t max_size, size_t* read_before_error,
                             ReadMode mode) {
  const bool regular_only = mode == ReadMode::kRegularOnly;
  const int flags = O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK | O_NOCTTY : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return Fail(FileError("open", path, errno));
  if (regular_only) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail(FileError("stat", path, err));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return Fail(detail::NotRegularFile(path));
    }
  }
  std::string out;
  char buf[4096];
  while (out.size() < max_size) {
    const size_t want = std::min(sizeof buf, max_size - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      if (read_before_error != nullptr) *read_before_error = out.size();
      return Fail(FileError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> ReadFileTo(const std::string& path, const ByteSink& sink) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(FileError("open", path, errno));
  if (struct stat st{}; ::fstat(fd, &st) == 0 && st.st_size > 0) {
    sink.reserve(sink.to, static_cast<size_t>(st.st_size) + 1);
  }
  char buf[512];
  Result<void> r;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r = Fail(FileError("read", path, errno));
      break;
    }
    if (n == 0) break;
    sink.append(sink.to, buf, static_cast<size_t>(n));
  }
  sodium_memzero(buf, sizeof buf);
  ::close(fd);
  return r;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = ".";
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
  }
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(FileError("open", path, errno));
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(FileError(op, path, err));
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (const int err = WriteFull(fd, data); err != 0) return fail("write", err);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(FileError("close", path, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(FileError("rename", path, err));
  }
  // The rename must reach the disk too. Failing here changes nothing already
  // visible, so it is not reported.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace vp
