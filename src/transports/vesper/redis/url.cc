/*
 * Turns one URL into a checked Target, and a Target back into text without its password. ParseUrl
 * settles the scheme first, because it decides which query parameters are legal and whether a
 * socket path or a host, port and database must follow. The first fault ends the parse with an
 * error, so no half-filled Target is returned.
 */
#include "transports/vesper/redis/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

#include "core/format.h"

namespace vp::transports::vesper::redis {

namespace {

constexpr std::string_view kUrlError = "invalid -vesper-replayRedis URL: ";

Error UrlError(std::string_view why) {
  return Error(std::string(kUrlError) + std::string(why));
}

// The whole text must be a non-negative int: "3" gives 3, while "", "-1" and an overflowing number
// fail. from_chars accepts "3x" as 3, hence the check of where it stopped.
Result<int> ParseDb(std::string_view text) {
  int db = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), db);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || db < 0) {
    return Fail(UrlError(Sprintf("database %q is not a number", std::string(text))));
  }
  return db;
}

}  // namespace

Result<Target> ParseUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  // Boost's message names the grammar rule, never the input.
  if (!parsed) return Fail(UrlError(parsed.error().message()));
  const boost::urls::url_view& u = *parsed;

  Target t;
  std::string scheme = u.scheme();
  if (scheme == "redis") {
    t.kind = Target::Kind::kTcp;
  } else if (scheme == "rediss") {
    t.kind = Target::Kind::kTls;
  } else if (scheme == "unix") {
    t.kind = Target::Kind::kUnix;
  } else {
    return Fail(
        UrlError(Sprintf("unknown scheme %q (use redis://, rediss:// or unix://)", scheme)));
  }
  if (u.has_fragment()) return Fail(UrlError("a fragment is not allowed"));
  if (u.has_userinfo()) {
    t.user = u.user();
    t.has_password = u.has_password();
    t.password = u.password();
    if (!t.has_password && !t.user.empty()) {
      // "redis://secret@host": the lone field is the password, as most
      // clients read it.
      t.password = std::exchange(t.user, "");
      t.has_password = true;
    }
  }

  for (auto param : u.params()) {
    std::string key = param.key;
    // A TCP URL takes no parameters: its database is in the path, so "?db=1" is refused there. A
    // repeated parameter overwrites the earlier one.
    if (t.kind == Target::Kind::kTls && key == "cacert" && param.has_value) {
      t.ca_file = param.value;
    } else if (t.kind == Target::Kind::kUnix && key == "db" && param.has_value) {
      auto db = ParseDb(param.value);
      if (!db) return Fail(db.error());
      t.db = *db;
    } else {
      return Fail(UrlError(Sprintf("unknown parameter %q", key)));
    }
  }

  if (t.kind == Target::Kind::kUnix) {
    if (!u.host().empty() || u.has_port()) {
      return Fail(UrlError("a unix:// URL names a path, not a host (unix:///path)"));
    }
    t.path = u.path();
    if (t.path.empty() || t.path.front() != '/') {
      return Fail(UrlError("a unix:// URL needs an absolute socket path"));
    }
    return t;
  }

  if (u.host_type() == boost::urls::host_type::ipv6) {
    // host() would keep the brackets: "[::1]" is stored as "::1", and Scrubbed adds them again.
    t.host = u.host_address();
  } else {
    t.host = u.host();
  }
  if (t.host.empty()) return Fail(UrlError("the host is missing"));
  if (u.has_port()) {
    std::string_view text = u.port();
    // Wider than the port field, so that 65536 is refused and not wrapped to 0. An empty port
    // ("host:") is refused too.
    unsigned port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port == 0 ||
        port > 65535) {
      return Fail(UrlError("the port is invalid"));
    }
    t.port = static_cast<uint16_t>(port);
  }
  std::string path = u.path();
  if (!path.empty() && path != "/") {
    // "/3" selects database 3; "/3/" fails, as ParseDb gets "3/".
    auto db = ParseDb(std::string_view(path).substr(1));
    if (!db) return Fail(db.error());
    t.db = *db;
  }
  return t;
}

std::string Target::Scrubbed() const {
  std::string auth;
  if (has_password) auth = user + ":***@";
  switch (kind) {
    case Kind::kUnix:
      return "unix://" + auth + path + (db != 0 ? "?db=" + std::to_string(db) : "");
    case Kind::kTcp:
    case Kind::kTls: {
      std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
      return std::string(kind == Kind::kTls ? "rediss://" : "redis://") + auth + h + ":" +
             std::to_string(port) + "/" + std::to_string(db);
    }
  }
  return "";
}

}  // namespace vp::transports::vesper::redis
