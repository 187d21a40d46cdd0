// The built program started as Tor starts it: options, environment, state
// directory, log file and the failures of start-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "pt/pt.h"
#include "support/process.h"

namespace vp::vesperproxy {
namespace {

using namespace vp::testing;

// Upper bound on one run of the program; a run that is still going after it fails the test in
// RunProgram.
constexpr auto kLimit = 10s;

Finished RunProgram(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& argv0 = "",
                    const std::string& path = VESPERPROXY_BIN) {
  SpawnOptions o;
  o.path = path;
  o.argv0 = argv0;
  o.args = args;
  o.env = env;
  o.stdin_mode = SpawnOptions::Stdin::kDevNull;
  Finished r = RunToEnd(o, kLimit);
  EXPECT_NE(r.status, -1) << "still running after " << kLimit.count() << " s: " << r.err;
  return r;
}

// A fatal start-up line on standard error: the date and time, then
// `message`; then, when given, a second such line with the advice.
void ExpectFatalLine(const std::string& err, const std::string& message,
                     const std::string& advice = "") {
  auto lines = SplitLines(err);
  ASSERT_EQ(lines.size(), advice.empty() ? 1u : 2u) << err;
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
  EXPECT_EQ(lines[0].substr(20), message);
  if (!advice.empty()) {
    EXPECT_EQ(lines[1].substr(20), advice);
  }
}

// Run by hand, and with some of Tor's variables but no mode: what to do.
const std::string kByHand =
    "[NOTICE]: vesperproxy - Tor starts this program: name it in torrc with "
    "ClientTransportPlugin or ServerTransportPlugin (see vesperproxy(1)); to carry other "
    "traffic without Tor, use vesper-tunnel(1)";
const std::string kPartial =
    "[NOTICE]: vesperproxy - Tor sets TOR_PT_CLIENT_TRANSPORTS (client) or "
    "TOR_PT_SERVER_TRANSPORTS (bridge) along with the other TOR_PT_ variables: run it from "
    "torrc (see vesperproxy(1)), or use vesper-tunnel(1)";

TEST(EntryTest, OptionParsing) {
  // With an empty environment, a command line that parses cleanly ends at
  // the mode check (status 1); the version line and help end earlier.
  const std::string mode = "[ERROR]: vesperproxy - must be run as a managed transport";
  const std::string bad_level = "[ERROR]: vesperproxy - failed to set log level: ";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_has;  // for status 1, the fatal line; otherwise a substring
  };
  const Case cases[] = {
      {{}, 1, mode},
      {{"-version"}, 0, ""},
      {{"--version"}, 0, ""},
      {{"-version=true"}, 0, ""},
      {{"-version=1"}, 0, ""},
      {{"-version=false"}, 1, mode},
      {{"-version", "false"}, 0, ""},  // a boolean takes no next argument
      {{"-logLevel", "bogus", "-version"}, 0, ""},
      {{"-logLevel=bogus", "--version"}, 0, ""},
      {{"-logLevel", "warn"}, 1, mode},
      {{"-logLevel=Info", "-enableLogging", "-unsafeLogging"}, 1, mode},
      {{"-logLevel", "notice"}, 1, bad_level + "invalid log level 'notice'"},
      {{"--logLevel=NOTICE"}, 1, bad_level + "invalid log level 'NOTICE'"},
      {{"-logLevel="}, 1, bad_level + "invalid log level ''"},
      {{"-logLevel", "-version"}, 1, bad_level + "invalid log level '-version'"},
      {{"stop", "-version"}, 1, mode},  // parsing stops at a non-option
      {{"--", "-version"}, 1, mode},
      {{"-", "-version"}, 1, mode},
      {{"-logLevel", "DEBUG", "extra", "-bogus"}, 1, mode},
      // An option a transport defines is parsed like the driver's own.
      {{"-vesper-distBias", "-logLevel=warn"}, 1, mode},
      {{"--vesper-distBias=false"}, 1, mode},
      {{"-vesper-distBias=2"}, 2, "invalid boolean value \"2\" for -vesper-distBias"},
      {{"-bogus"}, 2, "option provided but not defined: -bogus"},
      {{"-version", "-bogus"}, 2, "option provided but not defined: -bogus"},
      {{"-version=maybe"}, 2, "invalid boolean value \"maybe\" for -version"},
      {{"-logLevel"}, 2, "option needs an argument: -logLevel"},
      {{"---version"}, 2, "bad option syntax: ---version"},
      {{"-=x"}, 2, "bad option syntax: -=x"},
      {{"-h"}, 0, "Usage of vesperproxy:"},
      {{"-help"}, 0, "Usage of vesperproxy:"},
      {{"--help", "-bogus"}, 0, "Usage of vesperproxy:"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "] ";
    SCOPED_TRACE(label);
    Finished r = RunProgram(c.args, {});
    EXPECT_EQ(r.status, c.status) << r.err;
    bool version = c.status == 0 && c.err_has.empty();
    // A command line Tor's operator got wrong also reaches Tor's log.
    std::string want_out = version ? "vesperproxy-0.0.14\n" : "";
    if (c.status == 2) {
      want_out = pt::FormatLogLine(pt::LogSeverity::kError,
                                   "vesperproxy - bad command line: " + c.err_has);
    } else if (c.status == 1 && c.err_has.starts_with(bad_level)) {
      want_out = pt::FormatLogLine(
          pt::LogSeverity::kError,
          "vesperproxy - failed to set log level: " + c.err_has.substr(bad_level.size()) +
              " (use ERROR, WARN, INFO or DEBUG)");
    }
    EXPECT_EQ(r.out, want_out);
    if (c.status == 1) {
      ExpectFatalLine(r.err, c.err_has, c.err_has == mode ? kByHand : "");
    } else if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
    if (c.status == 2 || (c.status == 0 && !c.err_has.empty())) {
      // The summary names every option with its help text and default.
      for (const char* s :
           {"-version", "Print version and exit", "-logLevel", "Log level (ERROR/WARN/INFO/DEBUG)",
            "\"ERROR\"", "-enableLogging", "Log to TOR_PT_STATE_LOCATION/vesperproxy.log",
            "-unsafeLogging", "Disable the address scrubber", "-vesper-distBias",
            "Enable vesper using Motley style table generation", "-vesper-replayRedis",
            "Share vesper's replay filter with other bridge processes", "-metricsAddr",
            "Serve bridge metrics over HTTP on HOST:PORT"}) {
        EXPECT_NE(r.err.find(s), std::string::npos) << s << " in\n" << r.err;
      }
    }
  }
}

TEST(EntryTest, ModeVariables) {
  ScratchDir dir;
  const std::string mode = "[ERROR]: vesperproxy - must be run as a managed transport";
  Finished both = RunProgram({}, {{"TOR_PT_CLIENT_TRANSPORTS", "vesper"},
                                  {"TOR_PT_SERVER_TRANSPORTS", "vesper"},
                                  {"TOR_PT_STATE_LOCATION", dir.Path() + "/"}});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.out, "ENV-ERROR TOR_PT_[CLIENT,SERVER]_TRANSPORTS both set\n");
  ExpectFatalLine(both.err, mode);

  for (const auto& env : std::vector<std::map<std::string, std::string>>{
           {}, {{"TOR_PT_CLIENT_TRANSPORTS", ""}, {"TOR_PT_SERVER_TRANSPORTS", ""}}}) {
    Finished neither = RunProgram({}, env);
    EXPECT_EQ(neither.status, 1);
    EXPECT_EQ(neither.out, "");
    ExpectFatalLine(neither.err, mode, kByHand);
  }
  // Some of Tor's environment without a mode: the ENV-ERROR Tor would get.
  for (const auto& env : std::vector<std::map<std::string, std::string>>{
           {{"TOR_PT_MANAGED_TRANSPORT_VER", "1"}},
           {{"TOR_PT_STATE_LOCATION", dir.Path()}},
           {{"TOR_PT_MANAGED_TRANSPORT_VER", "1"}, {"TOR_PT_ORPORT", "127.0.0.1:9001"}}}) {
    Finished partial = RunProgram({}, env);
    EXPECT_EQ(partial.status, 1);
    EXPECT_EQ(partial.out,
              "ENV-ERROR no TOR_PT_CLIENT_TRANSPORTS or TOR_PT_SERVER_TRANSPORTS environment "
              "variable\n");
    ExpectFatalLine(partial.err, mode, kPartial);
  }

  // An empty client variable does not count: server mode.
  std::string state = dir.Join("state");
  RunProgram({"-enableLogging", "-logLevel", "INFO"}, {{"TOR_PT_CLIENT_TRANSPORTS", ""},
                                                       {"TOR_PT_SERVER_TRANSPORTS", "vesper"},
                                                       {"TOR_PT_STATE_LOCATION", state}});
  auto log = ReadWholeFile(state + "/vesperproxy.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("[INFO]: vesperproxy - initializing server transport listeners"),
            std::string::npos)
      << *log;
  EXPECT_EQ(log->find("client transport"), std::string::npos) << *log;
}

TEST(EntryTest, StateDirectoryFailures) {
  ScratchDir dir;
  const std::string no_state = "ENV-ERROR no TOR_PT_STATE_LOCATION environment variable";
  for (const auto& env : std::vector<std::map<std::string, std::string>>{
           {{"TOR_PT_CLIENT_TRANSPORTS", "vesper"}},
           {{"TOR_PT_CLIENT_TRANSPORTS", "vesper"}, {"TOR_PT_STATE_LOCATION", ""}}}) {
    Finished r = RunProgram({"-enableLogging"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, no_state + "\n");
    ExpectFatalLine(r.err, "[ERROR]: vesperproxy - No state directory: " + no_state);
  }

  // A file where a directory must go. (Tests run as root, so permissions
  // alone would not stop mkdir.)
  std::string file = dir.Join("file");
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  Finished r = RunProgram(
      {}, {{"TOR_PT_SERVER_TRANSPORTS", "vesper"}, {"TOR_PT_STATE_LOCATION", file + "/x/"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "LOG SEVERITY=error MESSAGE=\"vesperproxy - no state directory: mkdir " + file +
                       ": not a directory\"\n");
  ExpectFatalLine(r.err,
                  "[ERROR]: vesperproxy - No state directory: mkdir " + file + ": not a directory");
}

TEST(EntryTest, LogFileCannotBeOpened) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir(dir.Join("vesperproxy.log").c_str(), 0700), 0);  // a directory in the way
  Finished r = RunProgram({"-enableLogging"}, {{"TOR_PT_CLIENT_TRANSPORTS", "vesper"},
                                               {"TOR_PT_STATE_LOCATION", dir.Path()}});
  EXPECT_EQ(r.status, 1);
  // The path and the cause reach Tor; standard error keeps its old line.
  EXPECT_EQ(r.out,
            "LOG SEVERITY=error MESSAGE=\"vesperproxy - failed to initialize logging: open " +
                dir.Join("vesperproxy.log") + ": is a directory\"\n");
  ExpectFatalLine(r.err, "[ERROR]: vesperproxy - failed to initialize logging");
}

TEST(EntryTest, StateDirectoryAndLogFile) {
  ScratchDir dir;
  // Tor's form: a trailing slash, and here a missing parent as well.
  std::string state = dir.Join("data/pt_state/");
  std::map<std::string, std::string> env = {{"TOR_PT_MANAGED_TRANSPORT_VER", "1"},
                                            {"TOR_PT_CLIENT_TRANSPORTS", "nosuchtransport"},
                                            {"TOR_PT_STATE_LOCATION", state}};
  // Without -enableLogging there is no log file.
  Finished quiet = RunProgram({}, env);
  EXPECT_EQ(quiet.status, 255) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  for (const char* sub : {"data", "data/pt_state"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.Join(sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  std::string log_path = dir.Join("data/pt_state/vesperproxy.log");
  EXPECT_FALSE(ReadWholeFile(log_path));

  // Nothing was launched: status 255 and no line after the set-up's.
  Finished first = RunProgram({"-enableLogging"}, env);
  EXPECT_EQ(first.status, 255);
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(first.out.ends_with("CMETHODS DONE\n")) << first.out;
  struct stat st {};
  ASSERT_EQ(::stat(log_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto log1 = ReadWholeFile(log_path).value_or("");
  // At the default level ERROR, notices are kept and info lines dropped.
  EXPECT_NE(log1.find("[NOTICE]: vesperproxy-0.0.14 - launched\n"), std::string::npos) << log1;
  EXPECT_EQ(log1.find("[INFO]"), std::string::npos) << log1;
  EXPECT_EQ(log1.find("terminated"), std::string::npos) << log1;

  // A second run appends, and INFO adds the info lines.
  RunProgram({"-enableLogging", "-logLevel", "info"}, env);
  auto log2 = ReadWholeFile(log_path).value_or("");
  ASSERT_TRUE(log2.starts_with(log1)) << log2;
  std::string added = log2.substr(log1.size());
  EXPECT_NE(added.find("[NOTICE]: vesperproxy-0.0.14 - launched\n"), std::string::npos);
  EXPECT_NE(added.find("[INFO]: vesperproxy - initializing client transport listeners\n"),
            std::string::npos)
      << added;
  EXPECT_EQ(added.find("accepting connections"), std::string::npos) << added;
}

TEST(EntryTest, ProgramNameComesFromArgv0) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir(dir.Join("usr").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.Join("usr/bin").c_str(), 0755), 0);
  std::string link = dir.Join("usr/bin/vesperproxy");
  std::string other = dir.Join("usr/bin/otherproxy");
  ASSERT_EQ(::symlink(VESPERPROXY_BIN, link.c_str()), 0);
  ASSERT_EQ(::symlink(VESPERPROXY_BIN, other.c_str()), 0);
  struct Case {
    std::string path, argv0, name;
  };
  const Case cases[] = {
      {link, link, "vesperproxy"},
      {link, "vesperproxy", "vesperproxy"},
      {other, other, "otherproxy"},
      {other, "./x/y/renamed", "renamed"},
  };
  for (const Case& c : cases) {
    Finished r = RunProgram({"-logLevel", "notice"}, {}, c.argv0, c.path);
    EXPECT_EQ(r.status, 1);
    ExpectFatalLine(
        r.err, "[ERROR]: " + c.name + " - failed to set log level: invalid log level 'notice'");
  }
}

TEST(EntryTest, GarbageEnvironmentNeverCrashes) {
  ScratchDir dir;
  const std::string junk = "\xff\xfe\n\x01 ,,--\\=;\x7f";
  Finished r = RunProgram({"-enableLogging"}, {{"TOR_PT_MANAGED_TRANSPORT_VER", junk},
                                               {"TOR_PT_CLIENT_TRANSPORTS", junk},
                                               {"TOR_PT_PROXY", junk},
                                               {"TOR_PT_EXIT_ON_STDIN_CLOSE", junk},
                                               {"TOR_PT_STATE_LOCATION", dir.Path()}});
  EXPECT_TRUE(r.status == 1 || r.status == 255) << r.status << "\n" << r.out << r.err;
  // Whatever reached Tor is whole ASCII lines.
  for (unsigned char c : r.out) EXPECT_TRUE(c != 0 && c < 0x80) << r.out;
  EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << r.out;
}

}  // namespace
}  // namespace vp::vesperproxy
