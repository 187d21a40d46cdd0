/*
 * Checks the option parser through its public calls: which values Parse stores, where it stops,
 * how many arguments it reports as taken, how help is treated and what the usage text looks like.
 * Most of this runs on local FlagSets; the last test reads the process-wide set, which a
 * definition at namespace scope has filled by then. Bool and String return references, so a parsed
 * value is seen by reading the same variable after Parse.
 */
#include "common/flags/flags.h"

#include <gtest/gtest.h>

namespace vp::common::flags {
namespace {

using Outcome = FlagSet::Outcome;

TEST(FlagsTest, ParseStopsWhereItShouldAndCountsWhatItTook) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    // Counts a "--" terminator and the argument that failed, but not the first plain word: "-b",
    // "-s", "x" before "rest" make 3.
    size_t consumed;
    bool b;
    std::string s;
  };
  const Case cases[] = {
      {{}, Outcome::kParsed, 0, false, "def"},
      {{"-b", "-s", "x", "rest", "-b"}, Outcome::kParsed, 3, true, "x"},
      {{"--s=a=b", "--", "-b"}, Outcome::kParsed, 2, false, "a=b"},
      {{"-s", "1", "-s=2"}, Outcome::kParsed, 3, false, "2"},  // the last one wins
      {{"-b=F", "-"}, Outcome::kParsed, 1, false, "def"},
      {{"-b=T"}, Outcome::kParsed, 1, true, "def"},
      {{"-b=yes"}, Outcome::kError, 1, false, "def"},
      {{"-h", "-b"}, Outcome::kHelp, 1, false, "def"},
      {{"-nope"}, Outcome::kError, 1, false, "def"},
      {{"-s"}, Outcome::kError, 1, false, "def"},
  };
  for (const Case& c : cases) {
    // A new set per row, so no value carries over from the row before.
    FlagSet set;
    const bool& b = set.Bool("b", false, "a boolean");
    const std::string& s = set.String("s", "def", "a string");
    auto r = set.Parse(c.args);
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "] ";
    EXPECT_EQ(r.outcome, c.outcome) << label << r.diagnostic;
    EXPECT_EQ(r.consumed, c.consumed) << label;
    EXPECT_EQ(b, c.b) << label;
    EXPECT_EQ(s, c.s) << label;
  }
}

TEST(FlagsTest, HelpIsAnOrdinaryOptionWhenDefined) {
  FlagSet set;
  const bool& h = set.Bool("h", false, "mine");
  auto r = set.Parse({"-h"});
  EXPECT_EQ(r.outcome, Outcome::kParsed);
  EXPECT_TRUE(h);
  // Only "h" was defined, so "-help" keeps its built-in meaning.
  EXPECT_EQ(set.Parse({"-help"}).outcome, Outcome::kHelp);
}

TEST(FlagsTest, UsageListsOptionsInNameOrderWithDefaults) {
  FlagSet set;
  // Defined in reverse order, so the expected text shows the sorting.
  set.String("zeta", "Z", "last");
  set.Bool("alpha", true, "first");
  EXPECT_EQ(set.Usage("prog"),
            "Usage of prog:\n"
            "  -alpha\n"
            "        first (default true)\n"
            "  -zeta string\n"
            "        last (default \"Z\")\n");
}

// Options defined by other modules at static-initialisation time join the
// program's command line.
const bool& statically_defined = Bool("flagstest-static", false, "defined at namespace scope");

TEST(FlagsTest, ModulesDefineOptionsOnTheProgramCommandLine) {
  EXPECT_TRUE(CommandLine().Defined("flagstest-static"));
  EXPECT_FALSE(statically_defined);
  // Searches for a part only, since other linked modules may add options of their own.
  EXPECT_NE(CommandLine().Usage("p").find("-flagstest-static\n        defined at namespace scope"),
            std::string::npos);
}

}  // namespace
}  // namespace vp::common::flags
