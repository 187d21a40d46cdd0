// vesper-tunnel: the program's transports without Tor. The server side
// unwraps each accepted transport connection and forwards the stream to a
// fixed TCP target; the client side carries each connection on a local
// listener (plain TCP or SOCKS5) through the transport to the server.
#pragma once

#include <string>
#include <vector>

#include "tunnel/options.h"

namespace vp::tunnel {

// The whole program. Never returns: the process ends with the exit status.
[[noreturn]] void Main(int argc, char** argv);

}  // namespace vp::tunnel
