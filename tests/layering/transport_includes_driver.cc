// Compiled with a transport's include path only: the runtime that serves the
// connections sits above every transport, so this include must not be found.
#include "runtime/serve.h"
