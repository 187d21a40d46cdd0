/*
 * Hands the callback to pthread_atfork as its child handler; registrations accumulate.
 */
#include <pthread.h>

#include "crypto/fork_watch.h"

namespace vp::crypto {

void CallInForkedChildren(void (*on_child)()) {
  ::pthread_atfork(nullptr, nullptr, on_child);
}

}  // namespace vp::crypto
