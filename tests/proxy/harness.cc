#include "proxy/harness.h"

namespace vp::testing {

RunningProxy StartTinyproxy(const ScratchDir& dir, const std::string& name,
                            const std::vector<uint16_t>& connect_ports,
                            const std::string& basic_auth) {
  RunningProxy r;
  auto argv = [&](uint16_t port) -> std::vector<std::string> {
    std::string conf = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nTimeout 10\nMaxClients 16\nAllow 127.0.0.1\n"
                       "LogLevel Info\n";
    for (uint16_t p : connect_ports) conf += "ConnectPort " + std::to_string(p) + "\n";
    if (!basic_auth.empty()) conf += "BasicAuth " + basic_auth + "\n";
    // -d keeps it in the foreground, logging to its standard output.
    return {"tinyproxy", "-d", "-c", dir.Write(name + ".conf", conf)};
  };
  r.daemon = Daemon::StartOnFreePort(argv, dir.Join(name + ".log"), &r.why, &r.port);
  return r;
}

RunningProxy StartMicrosocks(const ScratchDir& dir, const std::string& name,
                             const std::string& user, const std::string& pass) {
  RunningProxy r;
  auto argv = [&](uint16_t port) {
    std::vector<std::string> a = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!user.empty()) a.insert(a.end(), {"-u", user, "-P", pass});
    return a;
  };
  r.daemon = Daemon::StartOnFreePort(argv, dir.Join(name + ".log"), &r.why, &r.port);
  return r;
}

RunningProxy StartDanted(const ScratchDir& dir) {
  RunningProxy r;
  auto argv = [&](uint16_t port) -> std::vector<std::string> {
    // Its log goes to standard error, which lands in the daemon's log file.
    std::string conf =
        "logoutput: stderr\n"
        "internal: 127.0.0.1 port = " +
        std::to_string(port) + "\n" +
        R"(external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {
  from: 127.0.0.0/8 to: 0.0.0.0/0
}
socks pass {
  from: 127.0.0.0/8 to: 0.0.0.0/0
  command: connect
  protocol: tcp
}
)";
    return {"danted", "-f", dir.Write("danted.conf", conf), "-N", "1"};
  };
  r.daemon = Daemon::StartOnFreePort(argv, dir.Join("danted.log"), &r.why, &r.port);
  return r;
}

}  // namespace vp::testing
