/*
 * Checks the text Sprintf makes from its verbs, and what an Error keeps as it is wrapped or given
 * advice: its identity, its timeout answer, its message and the advice itself.
 */
#include <gtest/gtest.h>

#include "core/format.h"

namespace vp {
namespace {

TEST(Format, Verbs) {
  std::optional<Error> none;
  Error e("boom");
  EXPECT_EQ(Sprintf("%s=%d %v %v %q %x %%", "a", -3, none, e, "x\"y\n", 255),
            "a=-3 <nil> boom \"x\\\"y\\n\" ff %");
  EXPECT_EQ(Sprintf("%T", kErrDeadlineExceeded), "net.TimeoutError");
}

TEST(Error, IdentityThroughWrapping) {
  Error w = Error::Wrap("outer", kErrEof);
  EXPECT_TRUE(w.Is(kErrEof));
  // Is goes by identity, not by text: a new error that also reads "EOF" does not match.
  EXPECT_FALSE(Error("EOF").Is(kErrEof));
  Error op = Error::Op("read", "tcp", "1.1.1.1:1", "2.2.2.2:2", kErrDeadlineExceeded);
  // The answer comes from the wrapped cause, which stays reachable through Op.
  EXPECT_TRUE(op.Timeout());
  EXPECT_EQ(op.Message(), "read tcp 1.1.1.1:1->2.2.2.2:2: i/o timeout");
}

// Advice rides along without changing what the error is or says.
TEST(Error, AdviceKeepsMessageAndIdentity) {
  EXPECT_EQ(Error("x").Advice(), "");
  const Error advised = kErrDeadlineExceeded.WithAdvice("check the address");
  EXPECT_EQ(advised.Message(), "i/o timeout");
  EXPECT_EQ(advised.Advice(), "check the address");
  EXPECT_TRUE(advised.Is(kErrDeadlineExceeded));
  EXPECT_TRUE(advised.Timeout());
  // Advice can be put on twice and the cause is still found underneath.
  EXPECT_TRUE(advised.WithAdvice("again").Is(kErrDeadlineExceeded));
  // Wrapping keeps the cause's advice; the outer error's own comes first.
  const Error wrapped = Error::Wrap("dial: i/o timeout", advised);
  EXPECT_EQ(wrapped.Advice(), "check the address");
  EXPECT_TRUE(wrapped.Is(kErrDeadlineExceeded));
  EXPECT_EQ(wrapped.WithAdvice("outer").Advice(), "outer");
}

}  // namespace
}  // namespace vp
