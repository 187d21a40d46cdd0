#include "proxy/harness.h"

namespace vp::testing {

RunningProxy StartTinyproxy(const ScratchDir& dir, const std::string& name,
                            const std::vector<uint16_t>& connect_ports,
                            const std::string& basic_auth) {
  RunningProxy r;
  r.port = FreePort();
  std::string conf = "Port " + std::to_string(r.port) +
                     "\nListen 127.0.0.1\nTimeout 10\nMaxClients 16\nAllow 127.0.0.1\n"
                     "LogLevel Info\n";
  for (uint16_t p : connect_ports) conf += "ConnectPort " + std::to_string(p) + "\n";
  if (!basic_auth.empty()) conf += "BasicAuth " + basic_auth + "\n";
  std::string path = dir.Write(name + ".conf", conf);
  // -d keeps it in the foreground, logging to its standard output.
  r.daemon =
      Daemon::Start({"tinyproxy", "-d", "-c", path}, r.port, dir.Join(name + ".log"), &r.why);
  return r;
}

RunningProxy StartMicrosocks(const ScratchDir& dir, const std::string& name,
                             const std::string& user, const std::string& pass) {
  RunningProxy r;
  r.port = FreePort();
  std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(r.port)};
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
  r.daemon = Daemon::Start(argv, r.port, dir.Join(name + ".log"), &r.why);
  return r;
}

RunningProxy StartDanted(const ScratchDir& dir) {
  RunningProxy r;
  r.port = FreePort();
  // Its log goes to standard error, which lands in the daemon's log file.
  std::string conf =
      "logoutput: stderr\n"
      "internal: 127.0.0.1 port = " +
      std::to_string(r.port) + "\n" +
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
  std::string path = dir.Write("danted.conf", conf);
  r.daemon =
      Daemon::Start({"danted", "-f", path, "-N", "1"}, r.port, dir.Join("danted.log"), &r.why);
  return r;
}

}  // namespace vp::testing
