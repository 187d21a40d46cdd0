/*
 * Checks how Sprintf renders its verbs and how errors keep their identity and timeout flag when
 * wrapped.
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
  // Matching text is not enough: a separately built Error does not count as kErrEof.
  EXPECT_FALSE(Error("EOF").Is(kErrEof));
  Error op = Error::Op("read", "tcp", "1.1.1.1:1", "2.2.2.2:2", kErrDeadlineExceeded);
  EXPECT_TRUE(op.Timeout());
  EXPECT_EQ(op.Message(), "read tcp 1.1.1.1:1->2.2.2.2:2: i/o timeout");
}

}  // namespace
}  // namespace vp
