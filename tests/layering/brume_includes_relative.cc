// Checked as if it were a source of brume: a relative path reaches past the
// include roots to the runtime and the registry above every transport.
#include "../../runtime/heap_trim.h"
#include "../registry.h"
