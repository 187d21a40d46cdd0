// The built program in client mode with courier_lite, driven as Tor drives
// it, and a blocking SOCKS5 client for it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "support/process.h"
#include "support/pt.h"

namespace vp::testing {

class CourierClient {
 public:
  // Starts the program with TOR_PT_CLIENT_TRANSPORTS=courier_lite (plus
  // `extra_env`) and waits for its CMETHOD line. Check Ok() before use.
  explicit CourierClient(const std::map<std::string, std::string>& extra_env = {});
  ~CourierClient();

  bool Ok() const { return !socks_addr_.empty(); }
  const std::string& SocksAddr() const { return socks_addr_; }
  Process& Proc() { return *proc_; }
  // Closes standard input and waits for the orderly exit; the status.
  int Stop();

 private:
  ScratchDir dir_;
  std::unique_ptr<Process> proc_;
  std::string socks_addr_;
};

// A connected SOCKS5 stream whose username carries `args` ("k=v;k=v"), as
// Tor packs them, with receive and send time-outs so that no call blocks
// past `limit`.
class SocksStream {
 public:
  SocksStream(const std::string& socks_addr, const std::string& args,
              std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

  // Empty once the handshake succeeded; else what went wrong.
  const std::string& Error() const { return error_; }
  uint8_t Reply() const { return reply_; }
  bool WriteAll(const std::string& data) { return sock_.Send(data); }
  // Reads until `n` bytes came, the stream ended or the time-out hit.
  std::string ReadN(size_t n) { return sock_.RecvUpTo(n); }
  void Close() { sock_.Close(); }

 private:
  Sock sock_;
  std::string error_;
  uint8_t reply_ = 0xff;
};

}  // namespace vp::testing
