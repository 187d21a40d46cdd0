#include "support/redis.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include "support/pt.h"

namespace vp::testing {

RunningRedis StartRedis(const ScratchDir& dir, const std::string& name, uint16_t port,
                        const std::vector<std::string>& extra) {
  RunningRedis r;
  auto argv = [&](uint16_t port) {
    std::vector<std::string> a = {
        "redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
        "--save",       "",       "--appendonly",       "no",     "--dir",
        dir.Path()};
    for (std::string e : extra) {
      a.push_back(e == "{port}" ? std::to_string(port) : e);
    }
    return a;
  };
  const std::string log = dir.Join(name + ".log");
  if (port == 0) {
    r.daemon = Daemon::StartOnFreePort(argv, log, &r.why, &r.port);
  } else {
    r.port = port;
    r.daemon = Daemon::Start(argv(port), port, log, &r.why);
  }
  return r;
}

namespace {

std::string ReplyText(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      return std::to_string(r->integer);
    case REDIS_REPLY_NIL:
      return "(nil)";
    case REDIS_REPLY_ARRAY: {
      std::string out;
      for (size_t i = 0; i < r->elements; ++i) {
        if (i != 0) out += "\n";
        // Recursion lets an array hold any reply type handled here, including another array, whose
        // elements join the same newline-separated text.
        out += ReplyText(r->element[i]);
      }
      return out;
    }
    default:
      // Strings, statuses and error replies land here, so a command the server rejects comes back
      // as its error text and not as nullopt.
      return std::string(r->str, r->len);
  }
}

}  // namespace

std::optional<std::string> RedisCommand(uint16_t port, const std::vector<std::string>& argv,
                                        const std::string& password) {
  timeval limit{2, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port, limit);
  if (c == nullptr) return std::nullopt;
  if (c->err != 0 || redisSetTimeout(c, limit) != REDIS_OK) {
    redisFree(c);
    return std::nullopt;
  }
  std::optional<std::string> out;
  auto run = [&](const std::vector<std::string>& args) -> redisReply* {
    std::vector<const char*> v;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      v.push_back(a.c_str());
      // Explicit lengths keep arguments with NUL bytes or spaces whole.
      lens.push_back(a.size());
    }
    return static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(v.size()), v.data(), lens.data()));
  };
  if (!password.empty()) {
    // The AUTH reply is freed unread, so a refusal can show only in the reply to the command that
    // follows.
    if (auto* r = run({"AUTH", password})) freeReplyObject(r);
  }
  if (auto* r = run(argv)) {
    out = ReplyText(r);
    freeReplyObject(r);
  }
  redisFree(c);
  return out;
}

void LyingRedis::SendHugeBulk(Sock& s) {
  // At most 64 MiB, which a bounded client never takes.
  const std::string chunk(64 * 1024, 'x');
  size_t taken = 0;
  if (s.Send("$1500000000\r\n")) {
    for (int i = 0; i < 1024 && s.Send(chunk); ++i) taken += chunk.size();
  }
  size_t seen = most_taken_.load();
  while (taken > seen && !most_taken_.compare_exchange_weak(seen, taken)) {
  }
}

void LyingRedis::Serve(Sock& s) {
  // "*1\r\n$4\r\nPING\r\n"
  if (!s.Recv(14) || !s.Send("+PONG\r\n")) return;
  if (mode_ == Mode::kUnsolicitedHugeBulk) return SendHugeBulk(s);
  uint8_t buf[4096];
  for (int i = 0; i < 10000; ++i) {
    const ssize_t n = s.RecvSome(buf, std::chrono::milliseconds(5000));
    if (n <= 0) return;
    switch (mode_) {
      case Mode::kHugeBulkReply:
        return SendHugeBulk(s);
      case Mode::kIntegerReply:
        if (!s.Send(":1\r\n")) return;
        break;
      case Mode::kArrayReply:
        if (!s.Send("*2147483647\r\n")) return;
        break;
      default: {
        // Each SET ... NX PX is an array of six.
        const std::string_view got(reinterpret_cast<const char*>(buf), size_t(n));
        for (size_t at = 0; (at = got.find("*6\r\n", at)) != std::string_view::npos; at += 4) {
          if (!s.Send("$-1\r\n")) return;
        }
      }
    }
  }
}

}  // namespace vp::testing
