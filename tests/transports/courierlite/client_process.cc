#include "transports/courierlite/client_process.h"

#include "support/pt.h"

namespace vp::testing {

CourierClient::CourierClient(const std::map<std::string, std::string>& extra_env) {
  SpawnOptions o;
  o.env = extra_env;
  o.env.emplace("TOR_PT_CLIENT_TRANSPORTS", "courier_lite");
  PtProcess pt = StartPtWith(dir_, "state", std::move(o), "CMETHODS DONE\n", false);
  proc_ = std::move(pt.proc);
  socks_addr_ = pt.AddrOf("CMETHOD", "courier_lite");
}

CourierClient::~CourierClient() {
  if (proc_ && proc_->Running()) proc_->Kill();
}

int CourierClient::Stop() {
  proc_->CloseStdin();
  auto st = proc_->Wait(5s);
  // -1 means the program had not exited within 5 seconds; the destructor then kills it.
  return st ? *st : -1;
}

SocksStream::SocksStream(const std::string& socks_addr, const std::string& args,
                         std::chrono::milliseconds limit) {
  // CONNECT to a documentation address: courier_lite goes where its URL says.
  SocksConn c = TorSocks5Connect(socks_addr, "192.0.2.1:443", args);
  sock_ = std::move(c.sock);
  sock_.SetTimeouts(limit);
  if (!sock_.Ok()) {
    error_ = "connect failed";
  } else if (c.reply < 0) {
    error_ = "no reply to the SOCKS5 request";
  } else if (c.reply != 0) {
    error_ = "CONNECT refused with reply " + std::to_string(c.reply);
  }
  reply_ = static_cast<uint8_t>(c.reply);
}

}  // namespace vp::testing
