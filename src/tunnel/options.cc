#include "tunnel/options.h"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fstream>
#include <memory>
#include <optional>
#include <set>

#include "common/flags/flags.h"
#include "core/file.h"
#include "core/format.h"
#include "net/address.h"
#include "pt/proxy_uri.h"
#include "runtime/version.h"

namespace vp::tunnel {

namespace flags = common::flags;
namespace json = boost::json;

namespace {

// Validate checks --transport against the list for the chosen side, so motley and courier_lite are
// refused for a server. kUsage repeats the names and has to be changed along with these lists.
constexpr std::array<std::string_view, 3> kServerTransports = {"vesper", "brume", "nimbus"};
constexpr std::array<std::string_view, 5> kClientTransports = {"vesper", "brume", "nimbus",
                                                               "motley", "courier_lite"};

constexpr const char* kUsage =
    "usage: vesper-tunnel server --transport NAME --listen IP:PORT --forward IP:PORT\n"
    "                            [--state DIR] [--args ARGS] [--prefix HEX] [COMMON]\n"
    "       vesper-tunnel server --transport NAME [--state DIR] [--prefix HEX] --print-args "
    "[COMMON]\n"
    "       vesper-tunnel client --transport NAME --listen IP:PORT --connect IP:PORT|URL\n"
    "                            [--args ARGS] [--prefix HEX] [--socks] [--proxy URI] [--state "
    "DIR]\n"
    "                            [COMMON]\n"
    "       vesper-tunnel --help | --version\n"
    "COMMON: [--config FILE] [--log FILE] [--log-level ERROR|WARN|INFO|DEBUG] [--unsafe-logging]\n"
    "        [--allow-core-dumps] [--no-sandbox]\n"
    "server transports: vesper, brume, nimbus; client transports: vesper, brume, nimbus,\n"
    "motley, courier_lite. See vesper-tunnel(1).\n";

// The flags of one subcommand, bound to the options they fill in.
struct SideFlags {
  flags::FlagSet set;
  // Each pair is the value held by the flag set and the option it belongs to. These are raw
  // pointers into set and into the objects given to DefineFlags, so both must still exist when
  // Store runs.
  std::vector<std::pair<const std::string*, std::string*>> strings;
  std::vector<std::pair<const bool*, bool*>> bools;

  void String(const std::string& name, std::string* out, const std::string& help) {
    // The option's current value goes in as the flag's default, which is how log_level starts out
    // as "ERROR".
    strings.emplace_back(&set.String(name, *out, help), out);
  }
  void Bool(const std::string& name, bool* out, const std::string& help) {
    bools.emplace_back(&set.Bool(name, *out, help), out);
  }
  // Call this only after a successful Parse; until then the options keep their earlier values.
  void Store() {
    for (auto& [from, to] : strings) *to = *from;
    for (auto& [from, to] : bools) *to = *from;
  }
};

void DefineFlags(SideFlags& f, Options& o, std::string& config) {
  f.String("transport", &o.transport, "transport name");
  f.String("listen", &o.listen, "IP:PORT to listen on");
  f.String("state", &o.state, "state directory");
  f.String("args", &o.args, "transport arguments, key=value;key=value");
  f.String("prefix", &o.prefix, "vesper: bytes (hex) a client sends ahead of its handshake");
  f.String("config", &config, "JSON file whose keys mirror the flags");
  f.String("log", &o.log, "log file");
  f.String("log-level", &o.log_level, "ERROR, WARN, INFO or DEBUG");
  f.Bool("unsafe-logging", &o.unsafe_logging, "log addresses unscrubbed");
  // Defined on both sides so that a client's is refused with a reason
  // rather than as an unknown flag.
  f.Bool("print-args", &o.print_args, "print the client's arguments and exit (server)");
  f.Bool("allow-core-dumps", &o.allow_core_dumps,
         "stay dumpable and keep the core limit, for debugging (a core holds the keys)");
  f.Bool("no-sandbox", &o.no_sandbox, "run without the system-call and file-system sandbox");
  if (o.side == Side::kServer) {
    f.String("forward", &o.forward, "IP:PORT every stream is forwarded to");
  } else {
    f.String("connect", &o.connect, "server IP:PORT (courier_lite: the URL)");
    f.Bool("socks", &o.socks, "listen as a SOCKS5 proxy; its target overrides --connect");
    f.String("proxy", &o.proxy, "upstream proxy: socks5://, socks4a:// or http://");
  }
}

constexpr size_t kMaxConfigBytes = 1024 * 1024;

// Finds the first key that the top-level object holds twice, which the
// JSON parser would silently resolve to the last value. Parses only; the
// values are read by json::parse.
class DuplicateKeyFinder {
 public:
  struct Handler {
    static constexpr size_t max_object_size = size_t(-1);
    static constexpr size_t max_array_size = size_t(-1);
    static constexpr size_t max_key_size = size_t(-1);
    static constexpr size_t max_string_size = size_t(-1);
    int depth = 0;
    std::string key;
    std::set<std::string> seen;
    std::optional<std::string> duplicate;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_array_begin(boost::system::error_code&) { return ++depth, true; }
    bool on_array_end(size_t, boost::system::error_code&) { return --depth, true; }
    bool on_object_begin(boost::system::error_code&) { return ++depth, true; }
    bool on_object_end(size_t, boost::system::error_code&) { return --depth, true; }
    bool on_string_part(json::string_view, size_t, boost::system::error_code&) { return true; }
    bool on_string(json::string_view, size_t, boost::system::error_code&) { return true; }
    bool on_key_part(json::string_view s, size_t, boost::system::error_code&) {
      if (depth == 1) key.append(s.data(), s.size());
      return true;
    }
    bool on_key(json::string_view s, size_t, boost::system::error_code&) {
      if (depth != 1) return true;
      key.append(s.data(), s.size());
      if (!seen.insert(key).second && !duplicate) duplicate = key;
      key.clear();
      return true;
    }
    bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(int64_t, json::string_view, boost::system::error_code&) { return true; }
    bool on_uint64(uint64_t, json::string_view, boost::system::error_code&) { return true; }
    bool on_double(double, json::string_view, boost::system::error_code&) { return true; }
    bool on_bool(bool, boost::system::error_code&) { return true; }
    bool on_null(boost::system::error_code&) { return true; }
    bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(json::string_view, boost::system::error_code&) { return true; }
  };

  static std::optional<std::string> Find(std::string_view text, const json::parse_options& opts) {
    json::basic_parser<Handler> p(opts);
    boost::system::error_code ec;
    p.write_some(false, text.data(), text.size(), ec);
    return p.handler().duplicate;
  }
};

// The file's keys as flags, placed before the command line's own so that
// those win.
Result<std::vector<std::string>> ConfigAsFlags(const std::string& path, const SideFlags& f) {
  // A regular file only, and a bounded one: a device or a FIFO named by
  // mistake must neither be read without end nor hold the start for good.
  auto read = ReadFile(path, kMaxConfigBytes + 1, nullptr, ReadMode::kRegularOnly);
  if (!read) return Fail(Sprintf("cannot read config file %s: %s", path, read.error()));
  const std::string& text = *read;
  if (text.size() > kMaxConfigBytes) {
    return Fail(Sprintf("config file %s is larger than 1 MiB", path));
  }
  boost::system::error_code ec;
  // Comments, so that a shipped example can explain itself.
  json::parse_options opts;
  opts.allow_comments = true;
  json::value doc = json::parse(text, ec, {}, opts);
  if (ec) return Fail(Sprintf("config file %s is not valid JSON: %s", path, ec.message()));
  if (!doc.is_object()) return Fail(Sprintf("config file %s: expected a JSON object", path));
  if (auto dup = DuplicateKeyFinder::Find(text, opts)) {
    return Fail(Sprintf("config file %s: duplicate key '%s'", path, *dup));
  }
  std::vector<std::string> out;
  for (const auto& [key, value] : doc.as_object()) {
    const std::string name(key);
    if (name == "config" || !f.set.Defined(name)) {
      return Fail(Sprintf("config file %s: unknown key '%s'", path, name));
    }
    if (value.is_string()) {
      out.push_back("--" + name + "=" + std::string(value.as_string()));
    } else if (value.is_bool()) {
      out.push_back("--" + name + "=" + (value.as_bool() ? "true" : "false"));
    } else {
      return Fail(Sprintf("config file %s: key '%s' must be a string or a boolean", path, name));
    }
  }
  return out;
}

template <size_t N>
bool Contains(const std::array<std::string_view, N>& names, const std::string& name) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

// "invalid --listen 'localhost:2222': <why> (want ...)", or nothing when
// `value` is a numeric IP:port.
Result<void> CheckEndpoint(std::string_view flag, const std::string& value,
                           std::string_view example) {
  auto ep = net::ParseEndpoint(value);
  if (ep) return {};
  return Fail(
      Sprintf("invalid --%s '%s': %s (want a numeric IP:port, such as %s; host names are "
              "not looked up)",
              flag, value, ep.error().Message(), example));
}

// The checks that need no network and no file: what is missing or malformed.
Result<void> Validate(const Options& o) {
  const bool server = o.side == Side::kServer;
  if (o.transport.empty()) return Fail("missing --transport");
  if (server ? !Contains(kServerTransports, o.transport)
             : !Contains(kClientTransports, o.transport)) {
    return Fail(
        Sprintf("transport '%s' has no %s side here", o.transport, server ? "server" : "client"));
  }
  if (!o.prefix.empty() && o.transport != "vesper") return Fail("--prefix is for vesper only");
  if (!server && o.print_args) {
    return Fail(
        "--print-args is for the server: run it where vesper-tunnel server runs, with the "
        "server's --config or its --transport and --state");
  }
  if (server && o.transport == "vesper" && o.state.empty()) {
    if (o.print_args) {
      return Fail(
          "missing --state (vesper keeps its identity there; for the unit "
          "vesper-tunnel-server@NAME it is /var/lib/vesper-tunnel/NAME)");
    }
    return Fail("missing --state (vesper keeps its identity there)");
  }
  // Printing the arguments reads the identity and nothing else.
  if (o.print_args) return {};
  if (o.listen.empty()) return Fail("missing --listen");
  if (auto r = CheckEndpoint("listen", o.listen, server ? "0.0.0.0:8443" : "127.0.0.1:2222"); !r) {
    return r;
  }
  if (server) {
    if (o.forward.empty()) return Fail("missing --forward");
    if (auto r = CheckEndpoint("forward", o.forward, "127.0.0.1:22"); !r) return r;
  } else {
    if (o.transport == "motley" && o.state.empty()) {
      return Fail("missing --state (motley keeps its session tickets there)");
    }
    if (o.transport == "courier_lite") {
      if (o.connect.empty()) return Fail("missing --connect (courier_lite: the server's URL)");
      if (o.socks) return Fail("--socks does not apply to courier_lite");
    } else if (o.connect.empty() && !o.socks) {
      return Fail("missing --connect");
    } else if (!o.connect.empty()) {
      if (auto r = CheckEndpoint("connect", o.connect, "203.0.113.5:8443"); !r) return r;
    }
    if (!o.proxy.empty()) {
      if (auto p = pt::ParseProxyUri(o.proxy); !p) {
        return Fail(Sprintf("invalid --proxy: %s", p.error().Message()));
      }
    }
  }
  return {};
}

ParsedCommand UsageError(const std::string& message) {
  return {ParsedCommand::Outcome::kUsageError, {}, "vesper-tunnel: " + message + "\n" + kUsage};
}

}  // namespace

std::string Usage() {
  return kUsage;
}

ParsedCommand ParseCommand(const std::vector<std::string>& args) {
  if (args.empty()) return UsageError("missing subcommand");
  const std::string& sub = args[0];
  if (sub == "-h" || sub == "--help" || sub == "-help" || sub == "help") {
    return {ParsedCommand::Outcome::kHelp, {}, kUsage};
  }
  if (sub == "--version" || sub == "-version") {
    std::string v = runtime::GetVersion();
    if (auto dash = v.find('-'); dash != std::string::npos) v.erase(0, dash + 1);
    return {ParsedCommand::Outcome::kVersion, {}, "vesper-tunnel-" + v + "\n"};
  }
  Options o;
  if (sub == "server") {
    o.side = Side::kServer;
  } else if (sub == "client") {
    o.side = Side::kClient;
  } else {
    return UsageError(Sprintf("unknown subcommand '%s'", sub));
  }

  std::vector<std::string> rest(args.begin() + 1, args.end());
  // The first pass only finds --config; the second parses the file's keys
  // and then the command line into fresh flags.
  std::string config;
  {
    Options scratch = o;
    std::string scratch_config;
    SideFlags f;
    DefineFlags(f, scratch, scratch_config);
    auto r = f.set.Parse(rest);
    if (r.outcome == flags::FlagSet::Outcome::kHelp) {
      return {ParsedCommand::Outcome::kHelp, {}, kUsage};
    }
    if (r.outcome == flags::FlagSet::Outcome::kError) return UsageError(r.diagnostic);
    if (r.consumed != rest.size()) {
      return UsageError(Sprintf("unexpected argument '%s'", rest[r.consumed]));
    }
    f.Store();
    config = scratch_config;
  }
  SideFlags f;
  DefineFlags(f, o, config);
  std::vector<std::string> all;
  if (!config.empty()) {
    auto from_file = ConfigAsFlags(config, f);
    if (!from_file) return UsageError(from_file.error().Message());
    all = std::move(*from_file);
  }
  all.insert(all.end(), rest.begin(), rest.end());
  auto r = f.set.Parse(all);
  if (r.outcome != flags::FlagSet::Outcome::kParsed || r.consumed != all.size()) {
    return UsageError(r.diagnostic.empty() ? "malformed config file" : r.diagnostic);
  }
  f.Store();
  if (auto v = Validate(o); !v) return UsageError(v.error().Message());
  return {ParsedCommand::Outcome::kRun, std::move(o), {}};
}

}  // namespace vp::tunnel
