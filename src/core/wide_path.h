// Windows speaks UTF-16 in its file and process calls; the program keeps
// every path and text as UTF-8. Only Windows implementations include this.
#pragma once

#include <string>
#include <string_view>

namespace vp {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace vp
