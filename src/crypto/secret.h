// Secret bytes: keys, seeds, KDF output, nonce prefixes, tickets.
//
// Both forms wipe their bytes (sodium_memzero) when destroyed, when moved
// from and, for the variable-size form, whenever the storage is given back
// to the allocator, so a freed block or a dead stack frame keeps nothing.
// They cannot be copied by accident (Clone() is the one explicit copy),
// print as "<redacted>" and compare only in constant time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "crypto/ct.h"

namespace vp::crypto {

// Zeroes `b` in a way the compiler may not drop as a dead store.
void Wipe(std::span<uint8_t> b);
void Wipe(void* p, size_t n);

inline constexpr const char* kRedacted = "<redacted>";

// A fixed-size secret, held inline (on the stack or inside its owner).
template <size_t N>
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::span<const uint8_t, N> b) { std::memcpy(bytes_.data(), b.data(), N); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.Wipe(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.Wipe();
    }
    return *this;
  }
  ~Secret() { Wipe(); }

  // The explicit copy, for a holder that must own one of its own.
  Secret Clone() const { return Secret(Bytes()); }

  std::span<uint8_t, N> Bytes() { return bytes_; }
  std::span<const uint8_t, N> Bytes() const { return bytes_; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  uint8_t* begin() { return bytes_.data(); }
  uint8_t* end() { return bytes_.data() + N; }
  const uint8_t* begin() const { return bytes_.data(); }
  const uint8_t* end() const { return bytes_.data() + N; }
  // Views for the functions that take bytes; nothing is copied.
  operator std::span<const uint8_t>() const { return bytes_; }
  operator std::span<const uint8_t, N>() const { return bytes_; }
  void Wipe() { crypto::Wipe(bytes_.data(), N); }

  friend bool operator==(const Secret& a, const Secret& b) {
    return ConstantTimeEqual(a.Bytes(), b.Bytes());
  }
  friend std::ostream& operator<<(std::ostream& os, const Secret&) { return os << kRedacted; }

 private:
  std::array<uint8_t, N> bytes_{};
};

// An allocator that wipes every block it gives back: for containers whose
// contents are secret while they grow (text being parsed, say).
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    Wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Text that holds a secret (the hex form of a key, a file that contains
// one). Copyable like any string: keep it local to the code that reads or
// writes the text.
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// A variable-size secret on the heap.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  // n zero bytes.
  explicit SecretBuffer(size_t n) : bytes_(n) {}
  explicit SecretBuffer(std::span<const uint8_t> b) : bytes_(b.begin(), b.end()) {}
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  // The storage changes hands; the old block is wiped when it is freed.
  SecretBuffer(SecretBuffer&& other) noexcept = default;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept = default;
  ~SecretBuffer() { Wipe(); }

  SecretBuffer Clone() const { return SecretBuffer(Bytes()); }

  std::span<uint8_t> Bytes() { return bytes_; }
  std::span<const uint8_t> Bytes() const { return bytes_; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  uint8_t* begin() { return bytes_.data(); }
  uint8_t* end() { return bytes_.data() + bytes_.size(); }
  const uint8_t* begin() const { return bytes_.data(); }
  const uint8_t* end() const { return bytes_.data() + bytes_.size(); }
  operator std::span<const uint8_t>() const { return bytes_; }
  void Wipe() { crypto::Wipe(bytes_.data(), bytes_.size()); }

  friend bool operator==(const SecretBuffer& a, const SecretBuffer& b) {
    return ConstantTimeEqual(a.Bytes(), b.Bytes());
  }
  friend std::ostream& operator<<(std::ostream& os, const SecretBuffer&) { return os << kRedacted; }

 private:
  std::vector<uint8_t, WipingAllocator<uint8_t>> bytes_;
};

}  // namespace vp::crypto
