// TOR_PT_PROXY: the upstream proxy Tor asks the client to use.
//
// The URI is checked twice during client set-up: first for its form while
// the environment is read (failures there write no status line), then by
// PtGetProxy, which tells Tor the outcome with PROXY DONE or PROXY-ERROR.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "pt/pt.h"

namespace vp::pt {

struct ProxyUri {
  std::string raw;     // as Tor gave it
  std::string scheme;  // lower case
  bool has_user = false;
  std::string username;  // decoded
  bool has_password = false;
  std::string password;   // decoded
  std::string host_port;  // the authority's host part as written (IP:port)
};

// Validates TOR_PT_PROXY; refusals go out as PROXY-ERROR lines. None when
// the variable is unset or empty. PROXY DONE is the caller's to write.
Result<std::optional<ProxyUri>> PtGetProxy(const Env& env, StatusWriter& out);
// The checks of PtGetProxy on a given value (not empty), without writing
// anything: the refusal's message is the PROXY-ERROR text.
Result<ProxyUri> ParseProxyUri(const std::string& value);
void PtProxyDone(StatusWriter& out);
Error PtProxyError(StatusWriter& out, const std::string& msg);

}  // namespace vp::pt
