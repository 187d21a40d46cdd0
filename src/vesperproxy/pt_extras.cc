#include "vesperproxy/pt_extras.h"

#include "vesperproxy/pt.h"

namespace vp::vesperproxy {

// Upstream proxies are not supported yet: any proxy is refused so that
// nothing ever dials around one.
Result<void> checkProxyForm(const std::string&) { return {}; }

Result<std::optional<ProxyURI>> ptGetProxy() {
  auto v = Getenv("TOR_PT_PROXY");
  if (!v) return std::optional<ProxyURI>{};
  return Fail(ptProxyError("proxy URI has invalid scheme: unsupported"));
}

void ptProxyDone() { WriteLine("PROXY", {"DONE"}); }

Error ptProxyError(const std::string& msg) {
  WriteLine("PROXY-ERROR", {msg});
  return Error(msg);
}

Result<net::DialFunc> newProxyDialer(const ProxyURI&, net::DialFunc) {
  return Fail("proxy not supported");
}

}  // namespace vp::vesperproxy
