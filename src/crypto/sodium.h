// libsodium start-up, shared by the wrappers that call it.
#pragma once

namespace vp::crypto::detail {

// Runs sodium_init() once per process (it selects the fastest implementations
// and opens the system random source); later calls cost one guard check.
void EnsureSodium();

}  // namespace vp::crypto::detail
