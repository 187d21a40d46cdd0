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

std::vector<uint8_t> rawTicket(uint8_t fill, size_t n = rawTicketLength) {
  std::vector<uint8_t> raw(n);
  for (size_t i = 0; i < n; ++i) raw[i] = static_cast<uint8_t>(fill + i);
  return raw;
}

class MotleyTicketStore : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / ticketFileName; }
  std::string readFile() const {
    std::ifstream in(file());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void writeFile(const std::string& s) const { std::ofstream(file()) << s; }
  TicketStorePtr load() {
    auto s = TicketStore::Load(dir_.string(), [this] { return now_; });
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : nullptr;
  }
  static std::string member(const std::string& addr, const std::string& keyTicket,
                            int64_t issuedAt) {
    return "\"" + addr + "\":{\"key-ticket\":\"" + keyTicket +
           "\",\"issuedAt\":" + std::to_string(issuedAt) + "}";
  }

  vp::testing::ScratchDir scratch_;
  fs::path dir_ = scratch_.Path();
  int64_t now_ = kNow;
};

TEST_F(MotleyTicketStore, StoredTicketIsWrittenCompactSortedAndPrivate) {
  auto s = load();
  ASSERT_TRUE(s);
  EXPECT_FALSE(fs::exists(file()));
  auto none = s->getTicket("192.0.2.1:443");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(file())) << "asking for a missing ticket must not touch the file";

  s->storeTicket("[2001:db8::1]:443", rawTicket(1));
  s->storeTicket("192.0.2.1:443", rawTicket(7));
  const std::string text = readFile();
  EXPECT_EQ(text, "{" + member("192.0.2.1:443", Base32Encode(rawTicket(7)), kNow) + "," +
                      member("[2001:db8::1]:443", Base32Encode(rawTicket(1)), kNow) + "}");
  EXPECT_EQ(Base32Encode(rawTicket(7)).size(), 232u);
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Nothing is left behind by the replace-by-rename write.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(MotleyTicketStore, TicketSurvivesRestartAndIsHandedOutOnce) {
  auto s = load();
  s->storeTicket("192.0.2.1:443", rawTicket(1));
  s->storeTicket("192.0.2.1:443", rawTicket(2));  // the later one replaces it

  auto restarted = load();
  ASSERT_TRUE(restarted);
  auto t = restarted->getTicket("192.0.2.1:443");
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(t->has_value());
  auto raw = rawTicket(2);
  EXPECT_TRUE(std::equal((*t)->key.begin(), (*t)->key.end(), raw.begin()));
  EXPECT_TRUE(std::equal((*t)->ticket.begin(), (*t)->ticket.end(), raw.begin() + 32));
  EXPECT_EQ((*t)->issuedAt, kNow);
  EXPECT_EQ(readFile(), "{}");

  auto again = restarted->getTicket("192.0.2.1:443");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  EXPECT_FALSE(load()->getTicket("192.0.2.1:443")->has_value());
}

TEST_F(MotleyTicketStore, LoadKeepsOnlyValidMembers) {
  const std::string good = Base32Encode(rawTicket(3));
  writeFile("{" + member("a:1", good, kNow - 604799) + "," +              // last valid second
            member("b:1", good, kNow - 604800) + "," +                    // expired
            member("c:1", Base32Encode(rawTicket(3, 143)), kNow) + "," +  // short
            member("d:1", Base32Encode(rawTicket(3, 145)), kNow) + "," +  // long
            member("e:1", "not base32!", kNow) + "," + "\"f:1\":42,\"g:1\":{\"key-ticket\":\"" +
            good + "\",\"issuedAt\":\"now\"}," + "\"h:1\":{\"issuedAt\":" + std::to_string(kNow) +
            "}," + member("i:1", good, kNow) + "}");
  auto s = load();
  ASSERT_TRUE(s);
  for (const char* addr : {"b:1", "c:1", "d:1", "e:1", "f:1", "g:1", "h:1"}) {
    auto t = s->getTicket(addr);
    ASSERT_TRUE(t.has_value()) << addr;
    EXPECT_FALSE(t->has_value()) << addr;
  }
  // The skipped members stayed in the file until the first rewrite, which
  // happens only when a held ticket is taken.
  EXPECT_NE(readFile().find("\"b:1\""), std::string::npos);
  EXPECT_TRUE(s->getTicket("a:1")->has_value());
  EXPECT_EQ(readFile(), "{" + member("i:1", good, kNow) + "}");
  EXPECT_TRUE(s->getTicket("i:1")->has_value());
}

TEST_F(MotleyTicketStore, ExpiredTicketIsDiscardedWhenAskedFor) {
  auto s = load();
  s->storeTicket("192.0.2.1:443", rawTicket(1));
  s->storeTicket("192.0.2.2:443", rawTicket(2));
  now_ = kNow + 604799;
  EXPECT_TRUE(s->getTicket("192.0.2.2:443")->has_value());
  now_ = kNow + 604800;
  auto t = s->getTicket("192.0.2.1:443");
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->has_value());
  EXPECT_EQ(readFile(), "{}");
}

TEST_F(MotleyTicketStore, MalformedFilesFailTheLoad) {
  const std::string cases[] = {"[]", "[{\"a\":1}]", "{\"a:1\":", "", "\"text\""};
  for (const auto& text : cases) {
    writeFile(text);
    auto s = TicketStore::Load(dir_.string());
    ASSERT_FALSE(s.has_value()) << text;
    EXPECT_TRUE(
        s.error().Message().starts_with("failed to load ticket store '" + file().string() + "': '"))
        << s.error().Message();
  }
  writeFile("{}");
  EXPECT_TRUE(load());
}

TEST_F(MotleyTicketStore, UnreadableFileFailsTheLoad) {
  fs::create_directory(file());
  auto s = TicketStore::Load(dir_.string());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "read " + file().string() + ": is a directory");
}

TEST_F(MotleyTicketStore, FailedRewriteIsReportedAndKeepsTheOldFile) {
  auto s = load();
  s->storeTicket("192.0.2.1:443", rawTicket(1));
  const std::string before = readFile();
  // A directory where the temporary file cannot be renamed to the store's
  // name: the rename fails after the whole new content has been written.
  const fs::path moved = dir_ / "moved";
  fs::rename(file(), moved);
  fs::create_directory(file());
  fs::create_directory(file() / "occupied");
  auto t = s->getTicket("192.0.2.1:443");
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().Message().starts_with("rename ")) << t.error().Message();
  fs::remove_all(file());
  fs::rename(moved, file());
  EXPECT_EQ(readFile(), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // The ticket is gone from memory all the same: it is never used twice.
  EXPECT_FALSE(s->getTicket("192.0.2.1:443")->has_value());
}

TEST(MotleyTicket, RawTicketMustBe144Bytes) {
  for (size_t n : {0, 143, 145}) {
    auto t = newTicket(rawTicket(0, n), kNow);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Message(), "motley: invalid serialized ticket");
  }
  auto t = newTicket(rawTicket(0), kNow);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->isValid(kNow + 604799));
  EXPECT_FALSE(t->isValid(kNow + 604800));
}

}  // namespace
}  // namespace vp::transports::motley
