// Elligator 2 representatives of Curve25519 public keys.
//
// A representative is a 32-byte string, indistinguishable from uniform random
// bytes, that stands for an X25519 public key: bits 0-253 hold an integer r
// in [0, (p-1)/2] and bits 254 and 255 are filler. The map is the Elligator 2
// map over Curve25519 with the non-square 2.
//
// Generated public keys are "dirty": the ordinary X25519 public point plus
// the point of order 8 chosen by the three low bits of the private key (the
// bits X25519 clamps away). Dirty keys are spread over the whole curve group,
// so their representatives do not betray the prime-order subgroup, and X25519
// with any clamped peer scalar gives the same shared secret as with the
// ordinary key, so peers need not know.
//
// Everything that depends on secret data runs in constant time. The only
// data-dependent branch is the failure of the inverse map, which reveals just
// that a freshly drawn candidate key was thrown away.
#pragma once

#include <cstdint>
#include <span>

#include "internal/x25519ell2/field.h"

namespace vp::internal::x25519ell2 {

// The dirty public key of `private_key` (32 bytes, unclamped) and, when that
// key has one, its representative. `tweak` supplies the choices the map
// leaves open: bit 0 picks one of the two preimages, bits 6 and 7 become
// representative bits 254 and 255; bits 1-5 are unused. Returns false, and
// writes neither output, when the key has no representative (about half of
// all keys).
[[nodiscard]] bool ScalarBaseMult(std::span<uint8_t, 32> public_key,
                                  std::span<uint8_t, 32> representative,
                                  std::span<const uint8_t, 32> private_key, uint8_t tweak);

// The public key (canonical u-coordinate) that a representative stands for.
// Every 32-byte input is accepted; the two top bits are ignored.
void RepresentativeToPublicKey(std::span<uint8_t, 32> public_key,
                               std::span<const uint8_t, 32> representative);

// --- The steps above, exposed for tests. ---

// u of the dirty public point of `private_key`.
Fe ScalarBaseMultDirty(std::span<const uint8_t, 32> private_key);

// The inverse map: false when u has no representative (including u = 0 and
// u = -A).
[[nodiscard]] bool UToRepresentative(std::span<uint8_t, 32> representative, const Fe& u,
                                     uint8_t tweak);

// One coordinate of [i]T, T the Edwards25519 point of order 8, from the
// three low bits of `cofactor`: 0; k if bit 1 is set; x if bit 0 is set;
// negated if bit 2 is set.
Fe SelectLowOrderPoint(const Fe& x, const Fe& k, uint8_t cofactor);

struct MontgomeryPoint {
  Fe u;
  Fe v;  // the even root of u^3 + A u^2 + u
};
// The forward Elligator 2 map of a field element r.
MontgomeryPoint MontgomeryFlavor(const Fe& r);

// Coordinates of T (order 8), and the Montgomery coefficient A.
const Fe& LowOrderPointX();
const Fe& LowOrderPointY();
const Fe& CurveA();

}  // namespace vp::internal::x25519ell2
