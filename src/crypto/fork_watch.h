// A child made by fork starts with copies of its parent's per-thread state;
// what must not be shared (random bytes) is told apart this way.
#pragma once

namespace vp::crypto {

// From now on `on_child` runs in each child that fork makes. Windows has no
// fork: there it never runs.
void CallInForkedChildren(void (*on_child)());

}  // namespace vp::crypto
