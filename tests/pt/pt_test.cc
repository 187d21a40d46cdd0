#include "pt/pt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/path.h"
#include "support/status.h"

namespace vp::pt {
namespace {

using vp::testing::EnvOf;
using vp::testing::StatusCapture;

TEST(PtTest, GetenvTreatsEmptyAsUnset) {
  const Env env = Env::Process();
  ::setenv("VP_PT_TEST_VAR", "", 1);
  EXPECT_FALSE(env.Get("VP_PT_TEST_VAR"));
  ::setenv("VP_PT_TEST_VAR", "x", 1);
  EXPECT_EQ(env.Get("VP_PT_TEST_VAR"), "x");
  ::unsetenv("VP_PT_TEST_VAR");
  EXPECT_FALSE(env.Get("VP_PT_TEST_VAR"));
  EXPECT_FALSE(EnvOf({{"VP_PT_TEST_VAR", ""}}).Get("VP_PT_TEST_VAR"));
}

// Tor reads its pipe line by line; a line split over two writes could be
// interleaved with another writer's. A datagram socket shows the writes.
TEST(PtTest, StatusWriterWritesEachLineInOneWrite) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  {
    StatusWriter out(sv[0]);
    out.WriteLine("CMETHOD", {"vesper", "socks5", "127.0.0.1:5555"});
    out.WriteLine("CMETHODS", {"DONE"});
    out.WriteText("vesperproxy-0.0.14\n");
  }
  ::shutdown(sv[0], SHUT_WR);
  std::vector<std::string> writes;
  char buf[512];
  for (ssize_t n; writes.size() < 10 && (n = ::recv(sv[1], buf, sizeof buf, 0)) > 0;) {
    writes.emplace_back(buf, size_t(n));
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"CMETHOD vesper socks5 127.0.0.1:5555\n",
                                              "CMETHODS DONE\n", "vesperproxy-0.0.14\n"}));
  ::close(sv[0]);
  ::close(sv[1]);
}

// Once queued, a writer whose reader has stopped never blocks its caller:
// what does not fit is dropped, and once the reader is back the kept lines
// come in order, followed by one line that counts the dropped ones.
TEST(PtTest, StatusQueueDropsWhatDoesNotFitAndCountsItOnceDrained) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  auto out = std::make_unique<StatusWriter>(fds[1], 2000);
  out->WriteLine("SMETHODS", {"DONE"});  // before the queue: written at once
  // Fill the pipe through a second, non-blocking description of its write
  // end: the writer's own stays blocking, as standard output is.
  const int filler =
      ::open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  const std::string junk(4096, 'j');
  size_t filled = 0;
  // A write of PIPE_BUF bytes or fewer goes whole or not at all: the last
  // bytes of room are filled one at a time.
  for (size_t size : {junk.size(), size_t(1)}) {
    for (ssize_t n; (n = ::write(filler, junk.data(), size)) > 0;) filled += size_t(n);
  }
  ::close(filler);

  constexpr int k_lines = 200;
  {
    out->StartQueue();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < k_lines; ++i) {
      out->WriteLog(LogSeverity::kWarning, "line " + std::to_string(i));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

    // The reader comes back.
    const std::string first = "SMETHODS DONE\n";
    std::string got;
    char buf[8192];
    while (got.size() < first.size() + filled) {
      ssize_t n = ::read(fds[0], buf, std::min(sizeof buf, first.size() + filled - got.size()));
      ASSERT_GT(n, 0);
      got.append(buf, size_t(n));
    }
    EXPECT_TRUE(got.starts_with(first));
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    got.clear();
    for (int i = 0; i < 500 && got.find(" were dropped ") == std::string::npos; ++i) {
      usleep(10000);
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    }
    EXPECT_TRUE(out->Flush(std::chrono::seconds(1)));
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));

    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(got.substr(at, nl - at));
    }
    ASSERT_GE(lines.size(), 2u) << got;
    int last = -1;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      const std::string prefix = "LOG SEVERITY=warning MESSAGE=\"line ";
      ASSERT_TRUE(lines[i].starts_with(prefix)) << lines[i] << "\n" << got;
      const int n = std::stoi(lines[i].substr(prefix.size()));
      EXPECT_GT(n, last);
      last = n;
    }
    const int kept = int(lines.size()) - 1;
    const std::string dropped = "LOG SEVERITY=warning MESSAGE=\"" + std::to_string(k_lines - kept) +
                                " lines for Tor were dropped while it was not reading them\"";
    EXPECT_EQ(lines.back(), dropped) << got;
    EXPECT_LT(kept, k_lines);
  }
  out.reset();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(PtTest, FormatLineKeepsEachStatusOnOneAsciiLine) {
  EXPECT_EQ(FormatLine("CMETHODS", {"DONE"}), "CMETHODS DONE\n");
  EXPECT_EQ(FormatLine("VERSION-ERROR", {"no-version"}), "VERSION-ERROR no-version\n");
  EXPECT_EQ(FormatLine("CMETHOD", {"vesper", "socks5", "127.0.0.1:5555"}),
            "CMETHOD vesper socks5 127.0.0.1:5555\n");
  EXPECT_EQ(FormatLine("ENV-ERROR", {"bad\nline"}), "ENV-ERROR bad?line\n");
  EXPECT_EQ(FormatLine("ENV-ERROR", {std::string_view("a\0b", 3)}), "ENV-ERROR a?b\n");
  EXPECT_EQ(FormatLine("ENV-ERROR", {"caf\xc3\xa9"}), "ENV-ERROR caf??\n");
  EXPECT_EQ(FormatLine("SMETHOD", {"x", "1.2.3.4:5", "ARGS:"}), "SMETHOD x 1.2.3.4:5 ARGS:\n");
}

// Tor parses MESSAGE as a C-quoted string: whatever the text holds, the line
// stays one line and reads back as the text (non-ASCII and control bytes
// other than the named escapes become '?').
TEST(PtTest, LogLineQuotesAndEscapesTheMessage) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"plain text", R"(LOG SEVERITY=warning MESSAGE="plain text")"},
      {"say \"hi\"", R"(LOG SEVERITY=warning MESSAGE="say \"hi\"")"},
      {"C:\\dir", R"(LOG SEVERITY=warning MESSAGE="C:\\dir")"},
      {"two\nlines\tand\rcr", R"(LOG SEVERITY=warning MESSAGE="two\nlines\tand\rcr")"},
      {std::string_view("nul\0bell\x07", 9), R"(LOG SEVERITY=warning MESSAGE="nul?bell?")"},
      {"caf\xc3\xa9 \x7f", R"(LOG SEVERITY=warning MESSAGE="caf?? ?")"},
      {"", R"(LOG SEVERITY=warning MESSAGE="")"},
  };
  for (const auto& [message, want] : cases) {
    EXPECT_EQ(FormatLogLine(LogSeverity::kWarning, message), want + "\n") << message;
  }
  EXPECT_EQ(FormatLogLine(LogSeverity::kError, "x"), "LOG SEVERITY=error MESSAGE=\"x\"\n");
  EXPECT_EQ(FormatLogLine(LogSeverity::kNotice, "x"), "LOG SEVERITY=notice MESSAGE=\"x\"\n");
  EXPECT_EQ(FormatLogLine(LogSeverity::kInfo, "x"), "LOG SEVERITY=info MESSAGE=\"x\"\n");
  EXPECT_EQ(FormatLogLine(LogSeverity::kDebug, "x"), "LOG SEVERITY=debug MESSAGE=\"x\"\n");
}

TEST(PtTest, LogLimiterHoldsBackRepeatsAndCountsThem) {
  using namespace std::chrono_literals;
  LogLimiter limiter(30s);
  const LogLimiter::Clock::time_point t0{};
  EXPECT_EQ(limiter.Admit("vesper/args", "bad cert", t0), "bad cert");
  EXPECT_EQ(limiter.Admit("vesper/args", "bad cert", t0 + 1s), std::nullopt);
  EXPECT_EQ(limiter.Admit("vesper/args", "other text", t0 + 29s), std::nullopt);
  // Another key has its own allowance.
  EXPECT_EQ(limiter.Admit("vesper/dial", "refused", t0 + 2s), "refused");
  EXPECT_EQ(limiter.Admit("brume/args", "bad cert", t0 + 2s), "bad cert");
  EXPECT_EQ(limiter.Admit("vesper/args", "bad cert", t0 + 30s), "bad cert (2 similar suppressed)");
  EXPECT_EQ(limiter.Admit("vesper/args", "bad cert", t0 + 61s), "bad cert");
}

TEST(PtTest, EncodeSmethodArgs) {
  Args none;
  EXPECT_EQ(EncodeSmethodArgs(none), "");
  Args a;
  a.Add("iat-mode", "0");
  a.Add("cert", "AAAA");
  a.Add("k", "v,1");
  a.Add("k", "a=b\\c");
  a.Add("e=q", "");
  EXPECT_EQ(EncodeSmethodArgs(a), "cert=AAAA,e\\=q=,iat-mode=0,k=v\\,1,k=a\\=b\\\\c");
  Args bytes;  // keys compare as unsigned bytes
  bytes.Add("\xc3x", "2");
  bytes.Add("z", "1");
  EXPECT_EQ(EncodeSmethodArgs(bytes), "z=1,\xc3x=2");
}

TEST(PtTest, MakeStateDirCreatesEveryMissingElement0700) {
  char tmpl[] = "/tmp/vp-pttest-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string base = tmpl;
  StatusCapture cap;
  auto dir = MakeStateDir(EnvOf({{"TOR_PT_STATE_LOCATION", base + "/a//b/./c/"}}), cap.Writer());
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, base + "/a/b/c");
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat((base + sub).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u) << sub;
  }
  // Existing is fine; a file in the way is not.
  EXPECT_TRUE(MakeStateDir(EnvOf({{"TOR_PT_STATE_LOCATION", base + "/a/b/c"}}), cap.Writer()));
  std::string file = base + "/file";
  ASSERT_EQ(::close(::creat(file.c_str(), 0600)), 0);
  auto bad = MakeStateDir(EnvOf({{"TOR_PT_STATE_LOCATION", file + "/sub"}}), cap.Writer());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "mkdir " + file + ": not a directory");
  EXPECT_EQ(cap.Take(), "");
  ::unlink(file.c_str());
  ::rmdir((base + "/a/b/c").c_str());
  ::rmdir((base + "/a/b").c_str());
  ::rmdir((base + "/a").c_str());
  ::rmdir(base.c_str());
}

TEST(PathTest, CleanAndJoin) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b/", "a/b"},
      {"//a//b", "/a/b"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/b/../..", "."},
      {"./", "."},
      {"/x/pt_state/", "/x/pt_state"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath("/x/pt_state/", "vesperproxy.log"), "/x/pt_state/vesperproxy.log");
  EXPECT_EQ(JoinPath("st/../st2", "f"), "st2/f");
}

}  // namespace
}  // namespace vp::pt
