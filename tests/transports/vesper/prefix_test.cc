// The bytes a bridge asks its clients to send ahead of the handshake: the
// option's text, the bridge's parse behind it, and what the bridge
// publishes.
#include "transports/vesper/prefix.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/hex.h"
#include "support/process.h"
#include "transports/vesper/factories.h"

namespace vp::transports::vesper {
namespace {

using vp::testing::FileText;

TEST(VesperPrefix, OptionText) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"1603010200", ""},
      {"474554202F20", ""},  // either letter case
      {std::string(128, 'a'), ""},
      {"", "invalid prefix '': 1 to 64 bytes wanted, 0 given"},
      {std::string(130, 'a'),
       "invalid prefix '" + std::string(130, 'a') + "': 1 to 64 bytes wanted, 65 given"},
      {"160", "invalid prefix '160': hex: odd length hex string"},
      {"16zz", "invalid prefix '16zz': hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ParsePrefix(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(p.has_value()) << p.error().Message();
      EXPECT_EQ(PrefixText(*p), [&] {
        std::string lower = c.text;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
        return lower;
      }());
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().Message(), c.error);
    }
  }
}

// The parse behind the prefix, with a stand-in for the handshake's parser
// that wants 4 bytes and takes them.
TEST(VesperPrefix, MessageBehindThePrefix) {
  const std::vector<uint8_t> prefix = {0x16, 0x03, 0x01};
  auto four = [](std::span<const uint8_t> msg) {
    if (msg.size() < 4) return ParseResult<int>::NeedMore();
    return ParseResult<int>::Done(msg[0], 4);
  };
  enum class Want { kMore, kInvalid, kDone };
  struct Case {
    std::vector<uint8_t> received;
    Want want;
  };
  const Case cases[] = {
      {{}, Want::kMore},
      {{0x16}, Want::kMore},
      {{0x16, 0x03, 0x01}, Want::kMore},
      {{0x16, 0x03, 0x01, 7, 0, 0}, Want::kMore},
      {{0x16, 0x03, 0x01, 7, 0, 0, 0, 9}, Want::kDone},
      {{0x17}, Want::kInvalid},                 // wrong from the first byte
      {{0x16, 0x03, 0x02, 7}, Want::kInvalid},  // wrong in the last byte
      {{7, 0, 0, 0}, Want::kInvalid},           // a message without the prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(HexEncode(c.received));
    auto r = AfterPrefix<int>(prefix, c.received, four);
    switch (c.want) {
      case Want::kMore:
        EXPECT_TRUE(r.NeedsMore());
        break;
      case Want::kInvalid:
        ASSERT_TRUE(r.Failed());
        EXPECT_TRUE(r.Err().Is(kErrInvalidHandshake));
        break;
      case Want::kDone:
        ASSERT_TRUE(r.IsDone());
        EXPECT_EQ(r.Value(), 7);
        EXPECT_EQ(r.Consumed(), 7u);  // the prefix counts
        break;
    }
  }
  // Without a prefix the parser sees everything.
  const std::vector<uint8_t> plain = {5, 0, 0, 0};
  auto r = AfterPrefix<int>({}, plain, four);
  ASSERT_TRUE(r.IsDone());
  EXPECT_EQ(r.Value(), 5);
}

// A bridge with the option publishes it beside cert and iat-mode, in its
// arguments and its bridge line, and never writes it to the state file;
// without it nothing of either changes. A client takes it from the
// arguments.
TEST(VesperPrefix, PublishedByTheBridgeAndTakenByTheClient) {
  vp::testing::ScratchDir d;
  auto plain = ServerFactory::New(NewTransport(), d.Path(), {});
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  const std::string state = FileText(d.Path() + "/vesper_state.json");
  const std::string line = FileText(d.Path() + "/vesper_bridgeline.txt");
  EXPECT_FALSE((*plain)->Args()->Get("prefix"));
  EXPECT_EQ(line.find("prefix"), std::string::npos);

  vp::Args options;
  options.Add("prefix", "1603010200010001FC0303");
  auto f = ServerFactory::New(NewTransport(), d.Path(), options);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ((*f)->Args()->Get("prefix"), "1603010200010001fc0303");
  const std::string cert = (*f)->State().cert.String();
  EXPECT_EQ(FileText(d.Path() + "/vesper_bridgeline.txt"),
            line.substr(0, line.rfind('\n')) + " prefix=1603010200010001fc0303\n");
  EXPECT_EQ(FileText(d.Path() + "/vesper_state.json"), state);

  vp::Args bad;
  bad.Add("prefix", "zz");
  auto refused = ServerFactory::New(NewTransport(), d.Path(), bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "invalid prefix 'zz': hex: invalid byte: U+007A 'z'");

  ClientFactory cf(NewTransport());
  vp::Args args;
  args.Add("cert", cert);
  args.Add("iat-mode", "0");
  args.Add("prefix", "474554");
  auto a = cf.ParseArgs(args);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(std::dynamic_pointer_cast<const ClientArgs>(*a)->prefix,
            (std::vector<uint8_t>{'G', 'E', 'T'}));
  vp::Args odd;
  odd.Add("cert", cert);
  odd.Add("iat-mode", "0");
  odd.Add("prefix", "47455");
  auto r = cf.ParseArgs(odd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid prefix '47455': hex: odd length hex string");
}

}  // namespace
}  // namespace vp::transports::vesper
