// The program's command line as UTF-8, its name first: every text the
// program handles is UTF-8, and so must be a path given on the command line.
// `argc` and `argv` are main's. On POSIX they are the arguments as given; on
// Windows main's are in the ANSI code page, which cannot hold every
// character of a path (a user name in another script), so the UTF-16
// command line is read instead.
#pragma once

#include <string>
#include <vector>

namespace vp {

std::vector<std::string> ProgramArgs(int argc, char** argv);

}  // namespace vp
