// What the bridge reads from Tor for the Extended ORPort: the auth cookie
// file's contents and Tor's reply command; and the command frames we send,
// whose length field must describe the body exactly.
//
// Input: the cookie file's contents; its first two bytes are also the reply
// command, and the rest is a command body.
#include <algorithm>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "lib/extorport_wire.h"

namespace {

namespace vpx = vp::lib;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> file(data, size);
  auto cookie = vpx::ParseAuthCookie(file);
  const size_t whole = vpx::kAuthCookieHeader.size() + vpx::kAuthCookieLen;
  const bool has_header =
      size >= vpx::kAuthCookieHeader.size() &&
      std::equal(vpx::kAuthCookieHeader.begin(), vpx::kAuthCookieHeader.end(), file.begin());
  FUZZ_CHECK(cookie.has_value() == (size == whole && has_header));
  if (cookie) {
    FUZZ_CHECK(std::equal(cookie->begin(), cookie->end(),
                          file.begin() + vpx::kAuthCookieHeader.size(), file.end()));
  }

  vp::fuzz::FuzzInput in(data, size);
  const uint16_t cmd = in.U16();
  auto status = vpx::ExtOrReplyStatus(cmd);
  FUZZ_CHECK(status.has_value() == (cmd == vpx::kExtOrCmdOkay));

  auto body = in.Rest();
  auto frame = vpx::ExtOrCommand(cmd, vp::fuzz::AsText(body));
  FUZZ_CHECK(frame.has_value());
  FUZZ_CHECK(frame->size() == 4 + body.size());
  FUZZ_CHECK(((*frame)[0] << 8 | (*frame)[1]) == cmd);
  FUZZ_CHECK(size_t((*frame)[2] << 8 | (*frame)[3]) == body.size());
  FUZZ_CHECK(std::equal(body.begin(), body.end(), frame->begin() + 4));
  return 0;
}
