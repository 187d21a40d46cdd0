// A redis-server of the distribution started for one test, on a fresh
// loopback port, without persistence; and a blocking client to look at what
// it holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/process.h"
#include "support/pt.h"

namespace vp::testing {

struct RunningRedis {
  std::unique_ptr<Daemon> daemon;
  uint16_t port = 0;
  std::string why;
  std::string Url() const { return "redis://127.0.0.1:" + std::to_string(port); }
};

// redis-server on 127.0.0.1:`port` (one chosen here when 0) with `extra`
// arguments, in which "{port}" stands for that port; its log is "<name>.log"
// in `dir`. `port` is the port the test waits on (the TLS port when the
// plain one is off: "--port", "0", "--tls-port", "{port}").
RunningRedis StartRedis(const ScratchDir& dir, const std::string& name, uint16_t port = 0,
                        const std::vector<std::string>& extra = {});

// One command over a fresh connection to 127.0.0.1:port, with a 2 s limit:
// the reply as text (integers in decimal, nil as "(nil)", arrays as their
// elements joined by newlines), or none when the server cannot be reached.
std::optional<std::string> RedisCommand(uint16_t port, const std::vector<std::string>& argv,
                                        const std::string& password = "");

// Plays a Redis server that answers the connection's PING and then lies as
// its mode says, to whoever connects, as often as they reconnect.
class LyingRedis final : public Service {
 public:
  enum class Mode {
    kUnsolicitedHugeBulk,  // after PONG, unasked: "$1500000000" and bytes
    kHugeBulkReply,        // to the first command: "$1500000000" and bytes
    kIntegerReply,         // to the first command: ":1"
    kArrayReply,           // to the first command: "*2147483647"
    kNilToEverySet,        // every SET gets nil
  };
  explicit LyingRedis(Mode mode) : mode_(mode) { Start(); }
  ~LyingRedis() override { Stop(); }
  // The most bytes one connection took of a huge bulk before it was closed.
  size_t MostTaken() const { return most_taken_.load(); }
  std::string Url() const { return "redis://" + Addr(); }

 protected:
  void Serve(Sock& s) override;

 private:
  void SendHugeBulk(Sock& s);
  Mode mode_;
  std::atomic<size_t> most_taken_{0};
};

}  // namespace vp::testing
