/*
 * Discards the callback, so callers need no platform check.
 */
#include "crypto/fork_watch.h"

namespace vp::crypto {

void CallInForkedChildren(void (*)()) {}

}  // namespace vp::crypto
