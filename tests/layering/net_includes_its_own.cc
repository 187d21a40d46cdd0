// Compiled with the net module's include path only: its own headers and
// those of the modules it links are found.
#include "core/error.h"
#include "net/conn.h"
