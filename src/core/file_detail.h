// What core/file.cc and the platform's file_<platform>.cc share.
#pragma once

#include <string>

#include "core/error.h"

namespace vp::detail {

// What to do about a refused access to `path`, in the platform's words.
std::string AccessAdvice(const std::string& path);

// "open <path>: not a regular file".
Error NotRegularFile(const std::string& path);

}  // namespace vp::detail
