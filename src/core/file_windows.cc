// Files on Windows: wide-character paths (UTF-8 in the program, UTF-16 to
// the system), an ACL that lets only the user who runs the program in where
// POSIX would set mode 0600 or 0700, and an atomic replace by MoveFileExW.
#include <windows.h>
// After windows.h, which they rely on.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>

#include "core/file.h"
#include "core/file_detail.h"
#include "core/format.h"
#include "core/system_error.h"
#include "core/wide_path.h"

namespace vp {

namespace {

int LastErrno() {
  return ErrnoFromSystem(static_cast<int>(::GetLastError()));
}

// The SID of the user this process runs as, in its string form ("S-1-5-...").
std::wstring UserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::wstring out;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size != 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      out = text;
      ::LocalFree(text);
    }
  }
  ::CloseHandle(token);
  return out;
}

// What POSIX's 0600 and 0700 say: the user has every right, nobody else any,
// and nothing is inherited from the folder above (a protected DACL).
class PrivateSecurity {
 public:
  PrivateSecurity() {
    const std::wstring sid = UserSid();
    if (sid.empty()) return;
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")";
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_,
                                                               nullptr)) {
      attrs_.lpSecurityDescriptor = sd_;
    }
  }
  ~PrivateSecurity() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;

  // Null (the folder's inherited rights) when the user's SID could not be had.
  SECURITY_ATTRIBUTES* Attributes() {
    return attrs_.lpSecurityDescriptor != nullptr ? &attrs_ : nullptr;
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES attrs_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

// A mode without group or other bits asks for the private ACL.
bool IsPrivate(mode_t mode) {
  return (mode & 077) == 0;
}

std::string UserName() {
  wchar_t name[256];
  DWORD n = sizeof name / sizeof name[0];
  if (!::GetUserNameW(name, &n) || n == 0) return "the current user";
  return Narrow(std::wstring_view(name, n - 1));
}

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return h_; }
  bool Close() {
    if (!Valid()) return true;
    const bool ok = ::CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

Handle OpenForRead(const std::string& path) {
  return Handle(::CreateFileW(Widen(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Reads up to `want` bytes: the count, 0 at the end, or -1 (GetLastError set).
long long ReadSome(HANDLE h, char* buf, size_t want) {
  DWORD got = 0;
  if (!::ReadFile(h, buf, static_cast<DWORD>(want), &got, nullptr)) {
    return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return got;
}

}  // namespace

namespace detail {

std::string AccessAdvice(const std::string& path) {
  return Sprintf("%s and the folder it is in must be writable by %s, which this program runs as",
                 path, UserName());
}

}  // namespace detail

Result<void> MakeDirectories(const std::string& dir) {
  PrivateSecurity security;
  // A drive ("C:") or the server and share of a UNC path are not made.
  size_t start = 1;
  if (dir.size() >= 2 && dir[1] == ':') start = 3;
  if (dir.size() >= 2 && IsSeparator(dir[0]) && IsSeparator(dir[1])) {
    size_t seen = 0;
    for (start = 2; start < dir.size() && seen < 2; ++start) {
      if (IsSeparator(dir[start])) ++seen;
    }
  }
  for (size_t i = start; i <= dir.size(); ++i) {
    if (i != dir.size() && !IsSeparator(dir[i])) continue;
    const std::string prefix = dir.substr(0, i);
    const std::wstring wide = Widen(prefix);
    if (::CreateDirectoryW(wide.c_str(), security.Attributes())) continue;
    int err = LastErrno();
    if (err == EEXIST || err == EACCES) {
      const DWORD attrs = ::GetFileAttributesW(wide.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) continue;
        err = ENOTDIR;
      }
    }
    return Fail(FileError("mkdir", prefix, err));
  }
  return {};
}

int WriteFull(int fd, std::string_view data) {
  for (size_t off = 0; off < data.size();) {
    const size_t chunk = std::min<size_t>(data.size() - off, 1u << 30);
    const int n = ::_write(fd, data.data() + off, static_cast<unsigned>(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    off += static_cast<size_t>(n);
  }
  return 0;
}

Result<int> OpenForAppend(const std::string& path) {
  PrivateSecurity security;
  HANDLE h = ::CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           security.Attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(Error::FromErrno(LastErrno()));
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return Fail(Error::FromErrno(EMFILE));
  }
  return fd;
}

Result<std::string> ReadFile(const std::string& path, size_t max_size, size_t* read_before_error,
                             ReadMode mode) {
  Handle h = OpenForRead(path);
  if (!h.Valid()) return Fail(FileError("open", path, LastErrno()));
  if (mode == ReadMode::kRegularOnly && ::GetFileType(h.Get()) != FILE_TYPE_DISK) {
    return Fail(detail::NotRegularFile(path));
  }
  std::string out;
  char buf[4096];
  while (out.size() < max_size) {
    const size_t want = std::min(sizeof buf, max_size - out.size());
    const long long n = ReadSome(h.Get(), buf, want);
    if (n < 0) {
      if (read_before_error != nullptr) *read_before_error = out.size();
      return Fail(FileError("read", path, LastErrno()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> ReadFileTo(const std::string& path, const ByteSink& sink) {
  Handle h = OpenForRead(path);
  if (!h.Valid()) return Fail(FileError("open", path, LastErrno()));
  if (LARGE_INTEGER size{}; ::GetFileSizeEx(h.Get(), &size) && size.QuadPart > 0) {
    sink.reserve(sink.to, static_cast<size_t>(size.QuadPart) + 1);
  }
  char buf[512];
  Result<void> r;
  for (;;) {
    const long long n = ReadSome(h.Get(), buf, sizeof buf);
    if (n < 0) {
      r = Fail(FileError("read", path, LastErrno()));
      break;
    }
    if (n == 0) break;
    sink.append(sink.to, buf, static_cast<size_t>(n));
  }
  sodium_memzero(buf, sizeof buf);
  return r;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  PrivateSecurity security;
  uint8_t rnd[6];
  randombytes_buf(rnd, sizeof rnd);
  std::string tmp = path + ".tmp-";
  for (uint8_t b : rnd) tmp += Sprintf("%02x", uint64_t{b});
  const std::wstring wide_tmp = Widen(tmp);
  Handle h(::CreateFileW(wide_tmp.c_str(), GENERIC_WRITE, 0,
                         IsPrivate(mode) ? security.Attributes() : nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return Fail(FileError("open", path, LastErrno()));
  auto fail = [&](std::string_view op, int err) {
    h.Close();
    ::DeleteFileW(wide_tmp.c_str());
    return Fail(FileError(op, path, err));
  };
  for (size_t off = 0; off < data.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(h.Get(), data.data() + off, chunk, &wrote, nullptr)) {
      return fail("write", LastErrno());
    }
    if (wrote == 0) return fail("write", EIO);
    off += wrote;
  }
  if (!::FlushFileBuffers(h.Get())) return fail("sync", LastErrno());
  if (!h.Close()) {
    const int err = LastErrno();
    ::DeleteFileW(wide_tmp.c_str());
    return Fail(FileError("close", path, err));
  }
  // Replaces the file in one step, and returns only once the rename is on
  // the disk (what the directory sync does on POSIX).
  if (!::MoveFileExW(wide_tmp.c_str(), Widen(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const int err = LastErrno();
    ::DeleteFileW(wide_tmp.c_str());
    return Fail(FileError("rename", path, err));
  }
  return {};
}

}  // namespace vp
