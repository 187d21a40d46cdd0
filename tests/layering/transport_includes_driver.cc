// Compiled with a transport's include path only: the process driver sits
// above every transport, so this include must not be found.
#include "runtime/serve.h"
