#include "core/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/process.h"

namespace vp {
namespace {

namespace fs = std::filesystem;
using testing::ReadWholeFile;
using testing::ScratchDir;

size_t EntriesIn(const std::string& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ReadFile, WholeBoundedMissingAndUnreadable) {
  ScratchDir d;
  const std::string path = d.Write("f", std::string(10000, 'a') + "end");
  EXPECT_EQ(*ReadFile(path), std::string(10000, 'a') + "end");
  // The bound stops the read there, across chunk boundaries too.
  EXPECT_EQ(*ReadFile(path, 65), std::string(65, 'a'));
  EXPECT_EQ(ReadFile(path, 4097)->size(), 4097u);
  EXPECT_EQ(*ReadFile(d.Write("empty", "")), "");

  auto missing = ReadFile(d.Join("absent"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + d.Join("absent") + ": no such file or directory");
  EXPECT_EQ(missing.error().Data().op, "open");
  EXPECT_EQ(missing.error().Data().subject, d.Join("absent"));

  size_t before = 99;
  auto dir = ReadFile(d.Path(), kNoSizeLimit, &before);
  ASSERT_FALSE(dir.has_value());
  EXPECT_FALSE(IsNotExist(dir.error()));
  EXPECT_EQ(dir.error().Message(), "read " + d.Path() + ": is a directory");
  EXPECT_EQ(dir.error().Errno(), EISDIR);
  EXPECT_EQ(before, 0u);
}

TEST(WriteFileAtomic, ReplacesWholeWithMode) {
  ScratchDir d;
  const std::string path = d.Join("state");
  ASSERT_TRUE(WriteFileAtomic(path, "first").has_value());
  ASSERT_TRUE(WriteFileAtomic(path, "second, longer").has_value());
  EXPECT_EQ(ReadWholeFile(path), "second, longer");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(WriteFileAtomic(path, "", 0640).has_value());
  EXPECT_EQ(ReadWholeFile(path), "");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(EntriesIn(d.Path()), 1u);
}

// A write that fails part-way (here the file size limit standing in for a
// full disk) leaves the old file whole and no temporary behind.
TEST(WriteFileAtomic, FailedWriteKeepsTheOldFile) {
  ScratchDir d;
  std::string path = d.Join("vesper_state.json");
  ASSERT_TRUE(WriteFileAtomic(path, "old contents", 0600).has_value());
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &old);
  struct rlimit saved {};
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  small.rlim_cur = 100;
  setrlimit(RLIMIT_FSIZE, &small);
  auto r = WriteFileAtomic(path, std::string(10000, 'x'), 0600);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "write " + path + ": file too large");
  EXPECT_EQ(ReadWholeFile(path), "old contents");
  EXPECT_EQ(EntriesIn(d.Path()), 1u);
}

// The other ways out: no directory to put the temporary file in, and a
// rename that fails after the whole new content was written (the name is
// a non-empty directory). Neither leaves anything behind.
TEST(WriteFileAtomic, FailuresLeaveNothingBehind) {
  ScratchDir d;
  auto no_dir = WriteFileAtomic(d.Join("absent/file"), "x");
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().Message(),
            "open " + d.Join("absent/file") + ": no such file or directory");

  const std::string blocked = d.Join("blocked");
  fs::create_directories(blocked + "/occupied");
  auto r = WriteFileAtomic(blocked, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("rename " + blocked + ": ")) << r.error().Message();
  EXPECT_TRUE(fs::is_directory(blocked + "/occupied"));
  EXPECT_EQ(EntriesIn(d.Path()), 1u);
}

}  // namespace
}  // namespace vp
