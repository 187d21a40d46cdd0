#include "lib/extorport_wire.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/format.h"

namespace vp::lib {

Result<AuthCookie> ParseAuthCookie(std::span<const uint8_t> contents) {
  const size_t want = kAuthCookieHeader.size() + kAuthCookieLen;
  if (contents.empty()) return Fail(kErrEof);
  if (contents.size() < want) return Fail(kErrUnexpectedEof);
  if (contents.size() > want) return Fail("file is longer than 64 bytes");
  if (!std::equal(kAuthCookieHeader.begin(), kAuthCookieHeader.end(), contents.begin())) {
    return Fail("missing auth cookie header");
  }
  AuthCookie cookie;
  std::copy(contents.begin() + kAuthCookieHeader.size(), contents.end(), cookie.begin());
  return cookie;
}

Result<std::vector<uint8_t>> ExtOrCommand(uint16_t cmd, std::string_view body) {
  if (body.size() > 65535) {
    return Fail(Sprintf("body length %d exceeds maximum of 65535", body.size()));
  }
  std::vector<uint8_t> out(4 + body.size());
  out[0] = uint8_t(cmd >> 8);
  out[1] = uint8_t(cmd);
  out[2] = uint8_t(body.size() >> 8);
  out[3] = uint8_t(body.size());
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

Result<void> ExtOrReplyStatus(uint16_t cmd) {
  if (cmd == kExtOrCmdOkay) return {};
  if (cmd == kExtOrCmdDeny) return Fail("server returned DENY after our USERADDR and DONE");
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04x", cmd);
  return Fail(Sprintf("server returned unknown command 0x%s after our USERADDR and DONE",
                      std::string(hex)));
}

}  // namespace vp::lib
