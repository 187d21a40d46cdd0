#include "support/tunnel.h"

namespace vp::testing {

namespace {

constexpr std::string_view kListening = " listening on ";

}  // namespace

std::unique_ptr<Process> StartTunnelWith(SpawnOptions o) {
  o.path = VESPER_TUNNEL_BIN;
  auto p = std::make_unique<Process>(o);
  PollUntil([&] { return !ListenAddr(*p).empty() || !p->Running(); }, 10s);
  return p;
}

std::unique_ptr<Process> StartTunnel(const std::vector<std::string>& args,
                                     bool via_intermediate_parent) {
  SpawnOptions o;
  o.args = args;
  o.via_intermediate_parent = via_intermediate_parent;
  return StartTunnelWith(std::move(o));
}

std::string ListenAddr(const Process& p) {
  // "vesper-tunnel: <transport> <side> listening on <address>\n"
  const std::string err = p.Stderr();
  const size_t at = err.find(kListening);
  if (at == std::string::npos) return "";
  const size_t from = at + kListening.size();
  const size_t end = err.find('\n', from);
  if (end == std::string::npos) return "";  // the line is not whole yet
  return err.substr(from, end - from);
}

}  // namespace vp::testing
