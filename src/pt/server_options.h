// TOR_PT_SERVER_TRANSPORT_OPTIONS as a pure function over its text, apart
// from the rest of the server environment so that it builds without Asio.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/args.h"
#include "core/error.h"

namespace vp::pt::detail {

// "name:key=value" items separated by ';', '\' making the next byte
// literal. A key given twice keeps both values.
Result<std::map<std::string, vp::Args>> ParseServerTransportOptions(std::string_view s);

}  // namespace vp::pt::detail
