// System error codes as the errno values the rest of the program speaks.
//
// Error classification and the texts of messages go by errno values
// (ECONNREFUSED, ENOENT, ...). On POSIX a system error code is one; on
// Windows the codes that Win32 and Winsock report (ERROR_FILE_NOT_FOUND,
// WSAECONNREFUSED, ...) are mapped onto the errno value they mean, so that
// a refused connection reads "connection refused" on every platform.
#pragma once

#include <string>

namespace vp {

// The errno value for `code`, a code the system reported (GetLastError or
// WSAGetLastError on Windows, errno elsewhere). A Windows code without an
// errno meaning is returned unchanged (they are all above the errno range).
int ErrnoFromSystem(int code);

// The system's text for an error that has no text of the program's own
// (strerror, or FormatMessage for a Windows code), starting lowercase.
std::string SystemErrorText(int err);

}  // namespace vp
