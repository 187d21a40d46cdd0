// Big-integer modular exponentiation over big-endian byte strings, constant
// time in the exponent (for finite-field Diffie-Hellman).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vp::crypto {

// How Exp treats its exponents.
enum class ExponentWidth : uint8_t {
  // As given: OpenSSL's constant-time ladder runs over the exponent's words,
  // so an exponent with leading zero words takes less time.
  kAsGiven,
  // For a prime modulus (Diffie-Hellman): each exponent is widened by a
  // multiple of m - 1, which changes no result (Fermat), to a value whose
  // word count depends only on the exponent's length in bytes, so that its
  // leading zeros do not show in the time taken.
  kFixedForPrime,
};

// An odd modulus with its Montgomery precomputation. Const operations are
// safe from any number of threads at once.
class Modulus {
 public:
  // `modulus` is big-endian and must be odd (a programming error otherwise).
  explicit Modulus(std::span<const uint8_t> modulus, ExponentWidth width = ExponentWidth::kAsGiven);
  ~Modulus();
  Modulus(Modulus&& other) noexcept;
  Modulus& operator=(Modulus&& other) noexcept;
  Modulus(const Modulus&) = delete;
  Modulus& operator=(const Modulus&) = delete;

  // Length of the modulus in bytes, without leading zero bytes.
  size_t Size() const;

  // out = base^exp mod m, big-endian, left-padded with zeros to out.size(),
  // which must be at least Size(). `base` may be any value (it is reduced
  // first); the running time does not depend on the bits of `exp`, and the
  // result is written out without a branch on its leading zeros.
  void Exp(std::span<uint8_t> out, std::span<const uint8_t> base,
           std::span<const uint8_t> exp) const;

  // out = m - x for 0 < x < m (a programming error otherwise), padded as Exp.
  void Sub(std::span<uint8_t> out, std::span<const uint8_t> x) const;

 private:
  struct Ctx;
  Ctx* ctx_;
};

// One-off form of Modulus(modulus).Exp(out, base, exp).
void ModExp(std::span<uint8_t> out, std::span<const uint8_t> base, std::span<const uint8_t> exp,
            std::span<const uint8_t> modulus);

}  // namespace vp::crypto
