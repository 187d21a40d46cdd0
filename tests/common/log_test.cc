#include "common/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/address.h"
#include "support/process.h"

namespace vp::common::log {
namespace {

// Opens the file anew on each call, so it sees what has been written so far; a file that cannot be
// opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The final newline adds no empty entry, so the size is the number of lines: "a\nb\n" gives 2.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Later tests in this process start from a logger that drops everything.
    ASSERT_TRUE(Init(Output::kNone, "", Scrub::kAddresses));
    ASSERT_TRUE(SetLogLevel("ERROR"));
  }
  vp::testing::ScratchDir scratch_;
  std::string dir_ = scratch_.Path(), path_ = scratch_.Join("vesperproxy.log");
};

TEST_F(LogTest, SetLogLevelAcceptsTheFourLevelsInAnyCase) {
  const std::pair<const char*, int> good[] = {{"error", kLevelError},
                                              {"Warn", kLevelWarn},
                                              {"INFO", kLevelInfo},
                                              {"info", kLevelInfo},
                                              {"DeBuG", kLevelDebug}};
  // DEBUG comes last in the table, and the refusals below are checked against it.
  for (auto [text, level] : good) {
    ASSERT_TRUE(SetLogLevel(text)) << text;
    EXPECT_EQ(CurrentLevel(), level) << text;
  }
  // NOTICE is a line tag but not a level one can select, and the trailing blank in "ERROR " is not
  // trimmed.
  for (const char* bad : {"NOTICE", "notice", "", "ERROR ", "warning"}) {
    auto r = SetLogLevel(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), std::string("invalid log level '") + bad + "'");
    EXPECT_EQ(CurrentLevel(), kLevelDebug) << "a refused level must leave the old one";
  }
}

TEST_F(LogTest, LevelFilteringAndLineForm) {
  struct Case {
    const char* level;
    std::vector<std::string> tags;  // in the order written below
  };
  const Case cases[] = {
      {"ERROR", {"[ERROR]: ", "[NOTICE]: "}},
      {"WARN", {"[ERROR]: ", "[WARN]: ", "[NOTICE]: "}},
      {"INFO", {"[ERROR]: ", "[WARN]: ", "[INFO]: ", "[NOTICE]: "}},
      {"DEBUG", {"[ERROR]: ", "[WARN]: ", "[INFO]: ", "[NOTICE]: "}},
  };
  ASSERT_TRUE(Init(Output::kFile, path_, Scrub::kAddresses));
  for (const Case& c : cases) {
    ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
    ASSERT_TRUE(SetLogLevel(c.level));
    Errorf("e %d", 1);
    Warnf("w %s", "x");
    Infof("i %q", "y");
    Noticef("n\n");  // a message ending in a newline gets no second one
    auto got = Lines(ReadFile(path_));
    ASSERT_EQ(got.size(), c.tags.size()) << c.level << ":\n" << ReadFile(path_);
    const std::regex form(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[[A-Z]+\]: .*$)");
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(std::regex_match(got[i], form)) << got[i];
      EXPECT_EQ(got[i].substr(20, c.tags[i].size()), c.tags[i]) << got[i];
    }
  }
  EXPECT_NE(ReadFile(path_).find("[INFO]: i \"y\"\n"), std::string::npos);
}

// A peer that causes a line per connection gets a few per second per kind
// into the log, then one line with the count; other kinds go on unharmed.
TEST_F(LogTest, PeerCausedLinesAreLimitedPerKindAndCounted) {
  ASSERT_TRUE(Init(Output::kFile, path_, Scrub::kAddresses));
  ASSERT_TRUE(SetLogLevel("WARN"));
  auto failed = [](int i) {
    if (Admit(kLevelWarn, "limit-test", "handshake failed: %s")) Warnf("failed %d", i);
  };
  for (int i = 0; i < 50; ++i) failed(i);
  if (Admit(kLevelWarn, "limit-test", "closed connection: %s")) Warnf("closed");
  // Below the level: neither written nor counted.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(Admit(kLevelInfo, "limit-test", "new connection"));
  std::this_thread::sleep_for(kLimitInterval + std::chrono::milliseconds(50));
  failed(50);

  auto got = Lines(ReadFile(path_));
  std::vector<std::string> messages;
  for (const auto& l : got) messages.push_back(l.substr(20));
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "[WARN]: failed 0", "[WARN]: failed 1", "[WARN]: failed 2",
                          "[WARN]: failed 3", "[WARN]: failed 4", "[WARN]: closed",
                          "[WARN]: limit-test - handshake failed: suppressed 45 similar messages",
                          "[WARN]: failed 50"}))
      << ReadFile(path_);
}

TEST_F(LogTest, DisabledLoggingWritesNothing) {
  ASSERT_TRUE(Init(Output::kFile, path_, Scrub::kAddresses));
  ASSERT_TRUE(Init(Output::kNone, path_, Scrub::kAddresses));
  ASSERT_TRUE(SetLogLevel("DEBUG"));
  Errorf("e");
  Noticef("n");
  EXPECT_EQ(ReadFile(path_), "");
  EXPECT_FALSE(Enabled());
}

TEST_F(LogTest, InitCreates0600AndAppends) {
  {
    std::ofstream f(path_);
    f << "earlier line\n";
  }
  ::chmod(path_.c_str(), 0644);
  ASSERT_TRUE(Init(Output::kFile, path_, Scrub::kAddresses));
  Noticef("later");
  std::string text = ReadFile(path_);
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << text;
  EXPECT_NE(text.find("[NOTICE]: later\n"), std::string::npos);

  std::string fresh = dir_ + "/fresh.log";
  mode_t old = ::umask(0);
  auto r = Init(Output::kFile, fresh, Scrub::kAddresses);
  ::umask(old);
  ASSERT_TRUE(r);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::unlink(fresh.c_str());
}

TEST_F(LogTest, InitFailureChangesNothing) {
  auto r = Init(Output::kFile, dir_ + "/missing/dir/x.log", Scrub::kNothing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no such file or directory");
  EXPECT_FALSE(Enabled());
  EXPECT_FALSE(Unsafe());
}

TEST_F(LogTest, ElideAddr) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.1:443", "[scrubbed]:443"},
      {"[2001:db8::1]:80", "[scrubbed]:80"},
      {"192.0.2.1", "[scrubbed]"},
      {"2001:db8::1", "[scrubbed]"},
      {"example.com:http", "[scrubbed]:http"},
      {"", "[scrubbed]"},
  };
  ASSERT_TRUE(Init(Output::kNone, "", Scrub::kAddresses));
  for (auto [in, want] : cases) EXPECT_EQ(ElideAddr(in), want) << in;
  ASSERT_TRUE(Init(Output::kNone, "", Scrub::kNothing));
  for (auto [in, want] : cases) EXPECT_EQ(ElideAddr(in), in) << in;
}

// Builds an error of a chosen kind directly, without a failing network call to produce it.
Error WithKind(ErrorKind kind, const char* type_name, const char* message) {
  auto d = std::make_shared<ErrorData>();
  d->kind = kind;
  d->type_name = type_name;
  d->message = message;
  return Error(std::move(d));
}

TEST_F(LogTest, ElideError) {
  Error refused =
      Error::Op("dial", "tcp", "127.0.0.1:50000", "192.0.2.1:443", Error::FromErrno(ECONNREFUSED));
  ASSERT_NE(refused.Message().find("192.0.2.1"), std::string::npos);
  auto split = net::SplitHostPort("2001:db8::1");
  ASSERT_FALSE(split);
  const std::pair<Error, std::string> cases[] = {
      {Error("vesper: handshake failed from 192.0.2.1:443"),
       "vesper: handshake failed from 192.0.2.1:443"},
      {refused, "dial: connection refused"},
      {Error::Op("read", "tcp", "127.0.0.1:1", "192.0.2.7:9", kErrDeadlineExceeded),
       "read: i/o timeout"},
      {Error::Dns("no such host", "bridge.example", "192.0.2.53:53"),
       "lookup [scrubbed] on [scrubbed]: no such host"},
      {split.error(), "too many colons in address [scrubbed]"},
      {WithKind(ErrorKind::kInvalidAddr, "net.InvalidAddrError", "invalid address 192.0.2.1"),
       "invalid address error"},
      {WithKind(ErrorKind::kUnknownNetwork, "net.UnknownNetworkError", "unknown network udp9"),
       "unknown network [scrubbed]"},
      {kErrDeadlineExceeded, "network error: <net.TimeoutError>"},
      {Error::FromErrno(ECONNRESET), "network error: <core.Errno>"},
  };
  ASSERT_TRUE(Init(Output::kNone, "", Scrub::kAddresses));
  for (const auto& [err, want] : cases) EXPECT_EQ(ElideError(err), want) << err.Message();
  ASSERT_TRUE(Init(Output::kNone, "", Scrub::kNothing));
  for (const auto& [err, want] : cases) EXPECT_EQ(ElideError(err), err.Message());
}

// Rotation renames the file and asks for a reopen: lines before the reopen
// stay in the renamed file, lines after it go to a new file of the old name.
// A reopen that fails (here the name has become a directory) keeps the
// renamed file in use; with logging off a reopen creates nothing.
TEST_F(LogTest, ReopenFollowsARenamedFile) {
  const std::string rotated = path_ + ".1";
  const std::string rotated_again = path_ + ".2";
  ASSERT_TRUE(Init(Output::kFile, path_, Scrub::kAddresses));
  Noticef("before");
  ASSERT_EQ(::rename(path_.c_str(), rotated.c_str()), 0);
  Noticef("renamed, not yet reopened");
  ASSERT_TRUE(Reopen());
  Noticef("after");
  EXPECT_EQ(Lines(ReadFile(rotated)).size(), 2u) << ReadFile(rotated);
  EXPECT_NE(ReadFile(rotated).find("renamed, not yet reopened\n"), std::string::npos);
  ASSERT_EQ(Lines(ReadFile(path_)).size(), 1u) << ReadFile(path_);
  EXPECT_NE(ReadFile(path_).find("[NOTICE]: after\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(::rename(path_.c_str(), rotated_again.c_str()), 0);
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  EXPECT_FALSE(Reopen());
  Noticef("still here");
  EXPECT_NE(ReadFile(rotated_again).find("[NOTICE]: still here\n"), std::string::npos);
  ASSERT_EQ(::rmdir(path_.c_str()), 0);

  ASSERT_TRUE(Init(Output::kNone, path_, Scrub::kAddresses));
  EXPECT_TRUE(Reopen());
  EXPECT_NE(::access(path_.c_str(), F_OK), 0);
  ::unlink(rotated.c_str());
  ::unlink(rotated_again.c_str());
}

}  // namespace
}  // namespace vp::common::log
