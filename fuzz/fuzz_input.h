// Helpers shared by the fuzz targets: a reader that turns the fuzzer's bytes
// into the values a target needs, and a check that stops the run when a
// property of the code under test does not hold.
//
// A target is built twice: by clang with libFuzzer for fuzzing, and by the
// normal compiler into a replay program that feeds it the committed corpus.
// Nothing here may depend on either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace vp::fuzz {

// Reads values from the front of the input; past its end every read gives
// zero or an empty span, so a target never has to test for the end itself.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t Remaining() const { return size_ - pos_; }
  bool Empty() const { return pos_ == size_; }

  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() {
    uint16_t hi = Byte();
    return static_cast<uint16_t>((hi << 8) | Byte());
  }
  // A value in [0, bound), or 0 when bound is 0.
  size_t Below(size_t bound) { return bound == 0 ? 0 : U16() % bound; }

  // Up to n bytes, fewer when the input ends first.
  std::span<const uint8_t> Bytes(size_t n) {
    if (n > Remaining()) n = Remaining();
    std::span<const uint8_t> out(data_ + pos_, n);
    pos_ += n;
    return out;
  }
  std::span<const uint8_t> Rest() { return Bytes(Remaining()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A private directory for targets that parse files, made on first use and
// removed when the process exits. It lives in /dev/shm when there is one:
// the state-file writers sync each file, and that costs nothing there.
inline const std::string& ScratchDir() {
  static const std::string kDir = [] {
    std::error_code ec;
    std::string base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
    std::string templ = base + "/vp-fuzz-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    static std::string to_remove = templ;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(to_remove, ignored);
    });
    return templ;
  }();
  return kDir;
}

inline void WriteWhole(const std::string& path, std::span<const uint8_t> data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

[[noreturn]] inline void CheckFailed(const char* cond, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, cond);
  std::abort();
}

}  // namespace vp::fuzz

// Aborts, so that libFuzzer records the input and the replay test fails.
#define FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::vp::fuzz::CheckFailed(#cond, __FILE__, __LINE__))
