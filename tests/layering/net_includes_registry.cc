// Compiled with the net module's include path only: the registry sits far
// above net, so this include must not be found.
#include "transports/registry.h"
