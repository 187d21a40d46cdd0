/*
 * Launches a redis-server under a Daemon and sends it single commands through hiredis. StartRedis
 * settles the port before it builds the argument list, because the server and the Daemon must be
 * given the same number. RedisCommand opens a connection, authenticates on it if a password is
 * given, runs one command and frees everything before it returns, so no connection state carries
 * over between calls.
 */
#include "support/redis.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include "support/pt.h"

namespace vp::testing {

RunningRedis StartRedis(const ScratchDir& dir, const std::string& name, uint16_t port,
                        const std::vector<std::string>& extra) {
  RunningRedis r;
  r.port = port != 0 ? port : FreePort();
  std::vector<std::string> argv = {
      "redis-server", "--port", std::to_string(r.port), "--bind", "127.0.0.1",
      "--save",       "",       "--appendonly",         "no",     "--dir",
      dir.Path()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  r.daemon = Daemon::Start(argv, r.port, dir.Join(name + ".log"), &r.why);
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

}  // namespace vp::testing
