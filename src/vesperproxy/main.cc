#include "vesperproxy/entry.h"

#if defined(__SANITIZE_THREAD__)
// The tests start this program with an environment of their own, so a race
// found in it must end the run by itself for the test to see it.
extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1";
}
#endif

int main(int argc, char** argv) {
  return vp::vesperproxy::Main(argc, argv);
}
