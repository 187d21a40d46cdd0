// The upstream SOCKS dialers: the SOCKS4 proxy's 8-byte reply, and the
// CONNECT requests built from a target "host:port" as Tor names it. A
// request that is built must describe the target exactly.
//
// Input: the reply (8), then the target text.
#include <string>

#include "fuzz/fuzz_input.h"
#include "net/address.h"
#include "proxy/socks4_wire.h"
#include "proxy/socks5_wire.h"
#include "socks5server/constants.h"

namespace {

namespace vpx = vp::proxy;
namespace wire = vp::socks5server;

uint16_t PortAt(const std::vector<uint8_t>& req, size_t at) {
  return static_cast<uint16_t>(req[at] << 8 | req[at + 1]);
}

// The port text as a number; -1 unless it is decimal digits up to 65535.
long DecimalPort(const std::string& s) {
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
    if (v > 65535) return -1;
  }
  return s.empty() ? -1 : v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vp::fuzz::FuzzInput in(data, size);
  uint8_t reply[8] = {};
  auto head = in.Bytes(8);
  std::copy(head.begin(), head.end(), reply);
  auto ok = vpx::Socks4CheckReply(reply);
  FUZZ_CHECK(ok.has_value() ==
             (reply[0] == vpx::kSocks4ReplyVersion && reply[1] == vpx::kSocks4Granted));
  FUZZ_CHECK(!vpx::socks5::ReplyText(reply[1]).empty());

  const std::string addr(vp::fuzz::AsText(in.Rest()));
  auto hp = vp::net::SplitHostPort(addr);

  if (auto req = vpx::socks5::ConnectRequest(addr)) {
    FUZZ_CHECK(hp.has_value());
    FUZZ_CHECK(req->size() >= 7 && (*req)[0] == 5 && (*req)[1] == 1 && (*req)[2] == 0);
    const uint8_t atyp = (*req)[3];
    size_t expect = atyp == wire::kAtypIpv4         ? 10
                    : atyp == wire::kAtypIpv6       ? 22
                    : atyp == wire::kAtypDomainName ? 7 + size_t{(*req)[4]}
                                                    : 0;
    FUZZ_CHECK(req->size() == expect);
    if (atyp == wire::kAtypDomainName) {
      FUZZ_CHECK(std::string(req->begin() + 5, req->end() - 2) == hp->first);
    }
    FUZZ_CHECK(DecimalPort(hp->second) == PortAt(*req, req->size() - 2));
  }

  if (auto req = vpx::Socks4Request("tcp", addr, "user")) {
    FUZZ_CHECK(hp.has_value());
    FUZZ_CHECK(req->size() == 8 + 4 + 1 && (*req)[0] == 4 && (*req)[1] == 1);
    FUZZ_CHECK(req->back() == 0);
  }
  return 0;
}
