/*
 * Exercises the on-disk store of session tickets against a scratch directory and a clock that the
 * tests set by hand. A test stores raw tickets, takes them back by address, and compares the JSON
 * file byte for byte after each step, so what is held in memory and what is on disk are checked
 * together. Taking a ticket removes it from both. Loading again from the same directory plays the
 * part of a restart.
 */
#include "transports/motley/ticket_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base32.h"
#include "support/process.h"

namespace vp::transports::motley {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kNow = 1'700'000'000;

// Consecutive byte values from `fill`, wrapping at 256, so that an offset mistake shows up as well
// as a mixed-up ticket: RawTicket(2) has 2 at index 0 and 34 at index 32.
std::vector<uint8_t> RawTicket(uint8_t fill, size_t n = kRawTicketLength) {
  std::vector<uint8_t> raw(n);
  for (size_t i = 0; i < n; ++i) raw[i] = static_cast<uint8_t>(fill + i);
  return raw;
}

class MotleyTicketStoreTest : public ::testing::Test {
 protected:
  fs::path File() const { return dir_ / kTicketFileName; }
  std::string ReadFile() const {
    std::ifstream in(File());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void WriteFile(const std::string& s) const { std::ofstream(File()) << s; }
  TicketStorePtr Load() {
    // The clock reads `now_` through the fixture on each call, so a test moves time for a store it
    // already holds by assigning `now_`. The store must not outlive the fixture.
    auto s = TicketStore::Load(dir_.string(), [this] { return now_; });
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : nullptr;
  }
  // Builds one member exactly as the store writes it, without spaces and with key-ticket before
  // issuedAt. Nothing is escaped, so arguments must not need JSON escaping.
  static std::string Member(const std::string& addr, const std::string& key_ticket,
                            int64_t issued_at) {
    return "\"" + addr + "\":{\"key-ticket\":\"" + key_ticket +
           "\",\"issuedAt\":" + std::to_string(issued_at) + "}";
  }

  // Must stay declared before `dir_`, whose initializer reads it; members are initialized in
  // declaration order.
  vp::testing::ScratchDir scratch_;
  fs::path dir_ = scratch_.Path();
  int64_t now_ = kNow;
};

TEST_F(MotleyTicketStoreTest, StoredTicketIsWrittenCompactSortedAndPrivate) {
  auto s = Load();
  ASSERT_TRUE(s);
  EXPECT_FALSE(fs::exists(File()));
  auto none = s->GetTicket("192.0.2.1:443");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(File())) << "asking for a missing ticket must not touch the file";

  // Stored in the reverse of the expected order: '1' (0x31) sorts before '[' (0x5B), so the IPv4
  // address comes first in the file.
  s->StoreTicket("[2001:db8::1]:443", RawTicket(1));
  s->StoreTicket("192.0.2.1:443", RawTicket(7));
  const std::string text = ReadFile();
  EXPECT_EQ(text, "{" + Member("192.0.2.1:443", Base32Encode(RawTicket(7)), kNow) + "," +
                      Member("[2001:db8::1]:443", Base32Encode(RawTicket(1)), kNow) + "}");
  // 144 bytes are 28 groups of 5 plus 4 left over: 28 * 8 = 224 characters, then one padded group
  // of 8, so the padding is part of the stored text.
  EXPECT_EQ(Base32Encode(RawTicket(7)).size(), 232u);
  EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Nothing is left behind by the replace-by-rename write.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(MotleyTicketStoreTest, TicketSurvivesRestartAndIsHandedOutOnce) {
  auto s = Load();
  s->StoreTicket("192.0.2.1:443", RawTicket(1));
  s->StoreTicket("192.0.2.1:443", RawTicket(2));  // the later one replaces it

  auto restarted = Load();
  ASSERT_TRUE(restarted);
  auto t = restarted->GetTicket("192.0.2.1:443");
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(t->has_value());
  auto raw = RawTicket(2);
  EXPECT_TRUE(std::equal((*t)->key.begin(), (*t)->key.end(), raw.begin()));
  // The first 32 of the 144 raw bytes are the key and the other 112 the ticket.
  EXPECT_TRUE(std::equal((*t)->ticket.begin(), (*t)->ticket.end(), raw.begin() + 32));
  EXPECT_EQ((*t)->issued_at, kNow);
  EXPECT_EQ(ReadFile(), "{}");

  auto again = restarted->GetTicket("192.0.2.1:443");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  // A third load shows that the removal reached the disk, not just the memory of `restarted`.
  EXPECT_FALSE(Load()->GetTicket("192.0.2.1:443")->has_value());
}

TEST_F(MotleyTicketStoreTest, LoadKeepsOnlyValidMembers) {
  const std::string good = Base32Encode(RawTicket(3));
  WriteFile("{" + Member("a:1", good, kNow - 604799) + "," +              // last valid second
            Member("b:1", good, kNow - 604800) + "," +                    // expired
            Member("c:1", Base32Encode(RawTicket(3, 143)), kNow) + "," +  // short
            Member("d:1", Base32Encode(RawTicket(3, 145)), kNow) + "," +  // long
            Member("e:1", "not base32!", kNow) + "," + "\"f:1\":42,\"g:1\":{\"key-ticket\":\"" +
            good + "\",\"issuedAt\":\"now\"}," + "\"h:1\":{\"issuedAt\":" + std::to_string(kNow) +
            "}," + Member("i:1", good, kNow) + "}");
  auto s = Load();
  ASSERT_TRUE(s);
  // A skipped member looks the same as an address never stored: the call succeeds with an empty
  // optional, and one bad member does not fail the load.
  for (const char* addr : {"b:1", "c:1", "d:1", "e:1", "f:1", "g:1", "h:1"}) {
    auto t = s->GetTicket(addr);
    ASSERT_TRUE(t.has_value()) << addr;
    EXPECT_FALSE(t->has_value()) << addr;
  }
  // The skipped members stayed in the file until the first rewrite, which
  // happens only when a held ticket is taken.
  EXPECT_NE(ReadFile().find("\"b:1\""), std::string::npos);
  EXPECT_TRUE(s->GetTicket("a:1")->has_value());
  // The rewrite comes from what memory holds, so it drops the seven skipped members along with
  // a:1, which was just taken.
  EXPECT_EQ(ReadFile(), "{" + Member("i:1", good, kNow) + "}");
  EXPECT_TRUE(s->GetTicket("i:1")->has_value());
}

TEST_F(MotleyTicketStoreTest, ExpiredTicketIsDiscardedWhenAskedFor) {
  auto s = Load();
  s->StoreTicket("192.0.2.1:443", RawTicket(1));
  s->StoreTicket("192.0.2.2:443", RawTicket(2));
  now_ = kNow + 604799;
  EXPECT_TRUE(s->GetTicket("192.0.2.2:443")->has_value());
  // One second past the last valid age. Asking now yields no ticket but still rewrites the file,
  // unlike asking for an address the store does not hold.
  now_ = kNow + 604800;
  auto t = s->GetTicket("192.0.2.1:443");
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->has_value());
  EXPECT_EQ(ReadFile(), "{}");
}

TEST_F(MotleyTicketStoreTest, MalformedFilesFailTheLoad) {
  // Cut-off JSON fails, and so does well-formed JSON whose top level is not an object.
  const std::string cases[] = {"[]", "[{\"a\":1}]", "{\"a:1\":", "", "\"text\""};
  for (const auto& text : cases) {
    WriteFile(text);
    auto s = TicketStore::Load(dir_.string());
    ASSERT_FALSE(s.has_value()) << text;
    EXPECT_TRUE(
        s.error().Message().starts_with("failed to load ticket store '" + File().string() + "': '"))
        << s.error().Message();
  }
  WriteFile("{}");
  EXPECT_TRUE(Load());
}

TEST_F(MotleyTicketStoreTest, UnreadableFileFailsTheLoad) {
  // A directory under the store's name makes the read fail even for root, which removing
  // permissions would not.
  fs::create_directory(File());
  auto s = TicketStore::Load(dir_.string());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "read " + File().string() + ": is a directory");
}

TEST_F(MotleyTicketStoreTest, FailedRewriteIsReportedAndKeepsTheOldFile) {
  auto s = Load();
  s->StoreTicket("192.0.2.1:443", RawTicket(1));
  const std::string before = ReadFile();
  // A directory where the temporary file cannot be renamed to the store's
  // name: the rename fails after the whole new content has been written.
  const fs::path moved = dir_ / "moved";
  // The real file is set aside so that its content can be compared once the obstacle is gone.
  fs::rename(File(), moved);
  fs::create_directory(File());
  fs::create_directory(File() / "occupied");
  auto t = s->GetTicket("192.0.2.1:443");
  // The caller gets the error instead of the ticket when its removal could not be saved.
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().Message().starts_with("rename ")) << t.error().Message();
  fs::remove_all(File());
  fs::rename(moved, File());
  EXPECT_EQ(ReadFile(), before);
  // With the obstacle removed and the file back in place, a temporary file left by the failed
  // rename would make this 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // The ticket is gone from memory all the same: it is never used twice.
  EXPECT_FALSE(s->GetTicket("192.0.2.1:443")->has_value());
}

TEST(MotleyTicket, RawTicketMustBe144Bytes) {
  // Nothing at all, then one byte either side of the required length.
  for (size_t n : {0, 143, 145}) {
    auto t = NewTicket(RawTicket(0, n), kNow);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Message(), "motley: invalid serialized ticket");
  }
  auto t = NewTicket(RawTicket(0), kNow);
  ASSERT_TRUE(t.has_value());
  // The lifetime is 604800 seconds, seven days, with the end excluded: age 604799 passes and
  // 604800 does not.
  EXPECT_TRUE(t->IsValid(kNow + 604799));
  EXPECT_FALSE(t->IsValid(kNow + 604800));
}

}  // namespace
}  // namespace vp::transports::motley
