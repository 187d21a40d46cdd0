// Whole files: read at once, replaced at once.
//
// Failures read "<op> <path>: <errno text>" ("open /x: no such file or
// directory"); the error's Errno() is the system error number, and its data
// keeps the operation (op) and the path (subject) for callers that word the
// failure their own way.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vp {

inline constexpr size_t kNoSizeLimit = SIZE_MAX;

// "<op> <path>: <errno text>" carrying `err`.
Error FileError(std::string_view op, const std::string& path, int err);

// Creates `dir` and each missing folder above it, as mkdir -p does, each
// 0700 (state folders hold keys). A FileError("mkdir", ...) names the first
// element that could not be made, or that exists and is not a folder.
Result<void> MakeDirectories(const std::string& dir);

// Writes all of `data` to `fd`, retrying after interruptions. Returns 0, or
// the errno of the write that failed (EIO for a write that wrote nothing).
int WriteFull(int fd, std::string_view data);

// Opens `path` for appending, creating it readable and writable by the user
// alone (0600); the descriptor is not inherited by children.
Result<int> OpenForAppend(const std::string& path);

// True when `err` says the file does not exist.
bool IsNotExist(const Error& err);

// How ReadFile opens the file.
enum class ReadMode {
  kAny,
  // For a path another party may control, read on a thread that must not
  // stall: opened without blocking (a FIFO or a device cannot hold the
  // open), without becoming a controlling terminal, and refused with
  // "open <path>: not a regular file" unless it is one.
  kRegularOnly,
};

// The file's bytes, or only its first `max_size` bytes when it is longer
// (nothing past them is read). When a read fails part-way and
// `read_before_error` is given, it receives the count of bytes read before
// the failure.
Result<std::string> ReadFile(const std::string& path, size_t max_size = kNoSizeLimit,
                             size_t* read_before_error = nullptr, ReadMode mode = ReadMode::kAny);

// ReadFile into a string type of the caller's (one whose allocator wipes what
// it frees, for a file that holds a key), read through no other buffer that
// outlives the call. The string is sized from the file first, so that it
// does not grow (and free a block with the first part in it) as it fills.
struct ByteSink {
  void* to;
  void (*reserve)(void* to, size_t n);
  void (*append)(void* to, const char* data, size_t n);
};
Result<void> ReadFileTo(const std::string& path, const ByteSink& sink);
template <typename String>
Result<String> ReadFileAs(const std::string& path) {
  String out;
  ByteSink sink{
      &out, [](void* to, size_t n) { static_cast<String*>(to)->reserve(n); },
      [](void* to, const char* data, size_t n) { static_cast<String*>(to)->append(data, n); }};
  if (auto r = ReadFileTo(path, sink); !r) return Fail(r.error());
  return out;
}

// Replaces `path` with `data`, permissions `mode`, so that a reader, or the
// next start after a crash or a full disk, sees either the old file or the
// new one, never a part: the bytes go to a temporary file in the same
// directory, which is synced, renamed over `path`, and the directory synced.
// A failure leaves the old file as it was and no temporary file behind.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

}  // namespace vp
