// The proxy daemons from the distribution started on loopback: tinyproxy
// (HTTP CONNECT), microsocks (SOCKS5) and danted (SOCKS4 and SOCKS5).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/process.h"
#include "support/pt.h"

namespace vp::testing {

// A proxy daemon on a fresh loopback port; `daemon` is null, with `why`
// set, when it did not start.
struct RunningProxy {
  std::unique_ptr<Daemon> daemon;
  uint16_t port = 0;
  std::string why;
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
};

// tinyproxy letting CONNECT go to `connect_ports` only, asking for Basic
// authentication ("user password") when `basic_auth` is not empty. Its
// configuration and log are "<name>.conf" and "<name>.log" in `dir`.
RunningProxy StartTinyproxy(const ScratchDir& dir, const std::string& name,
                            const std::vector<uint16_t>& connect_ports,
                            const std::string& basic_auth = "");
// microsocks, asking for a username and password when `user` is not empty;
// its log is "<name>.log".
RunningProxy StartMicrosocks(const ScratchDir& dir, const std::string& name,
                             const std::string& user = "", const std::string& pass = "");
// danted for SOCKS4 and SOCKS5 CONNECT from loopback, without
// authentication; its log is "danted.log".
RunningProxy StartDanted(const ScratchDir& dir);

}  // namespace vp::testing
