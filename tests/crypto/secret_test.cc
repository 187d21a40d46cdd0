// The secret types, the constant-time search and the random source's
// behaviour across fork.
#include "crypto/secret.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <sstream>
#include <type_traits>

#include "core/hex.h"
#include "crypto/ct.h"
#include "crypto/locked_memory.h"
#include "crypto/random.h"

namespace vp::crypto {
namespace {

static_assert(!std::is_copy_constructible_v<Secret<32>>);
static_assert(!std::is_copy_assignable_v<Secret<32>>);
static_assert(!std::is_copy_constructible_v<SecretBuffer>);
static_assert(std::is_nothrow_move_constructible_v<Secret<32>>);

TEST(Secret, MovesWipeTheSourceAndPrintRedacted) {
  Secret<16> a;
  for (size_t i = 0; i < a.size(); ++i) a.Bytes()[i] = static_cast<uint8_t>(i + 1);
  const Secret<16> copy = a.Clone();
  Secret<16> b(std::move(a));
  EXPECT_TRUE(ConstantTimeIsZero(a.Bytes()));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b, copy);
  Secret<16> c;
  c = std::move(b);
  EXPECT_TRUE(ConstantTimeIsZero(b.Bytes()));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c, copy);
  c.Bytes()[15] ^= 1;
  EXPECT_FALSE(c == copy);

  std::ostringstream os;
  os << c << ' ' << SecretBuffer(std::span<const uint8_t>(c.Bytes()));
  EXPECT_EQ(os.str(), "<redacted> <redacted>");
}

TEST(Secret, BuffersCompareByContentAndLength) {
  const std::array<uint8_t, 3> abc = {1, 2, 3};
  SecretBuffer a(abc), b = a.Clone();
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == SecretBuffer(std::span<const uint8_t>(abc).first(2)));
  SecretBuffer moved(std::move(b));
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved, a);
}

TEST(Secret, LockedMemoryHoldsAValueAndIsPageAligned) {
  auto p = MakeLocked<Secret<32>>();
  p->Bytes()[0] = 7;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p.get()) % static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)),
            0u);
  EXPECT_EQ(p->Bytes()[0], 7);
}

TEST(ConstantTimeFind, FindsTheFirstOccurrenceAnywhere) {
  const std::array<uint8_t, 16> mark = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  for (size_t len : {16, 17, 40, 1000}) {
    for (size_t at : {size_t{0}, size_t{1}, len / 2, len - 16}) {
      if (at + 16 > len) continue;
      std::vector<uint8_t> hay(len, 0xaa);
      std::copy(mark.begin(), mark.end(), hay.begin() + static_cast<ptrdiff_t>(at));
      EXPECT_EQ(ConstantTimeFind(hay, mark), static_cast<int64_t>(at)) << len << " " << at;
      // A second copy later on does not move the answer.
      if (at + 32 <= len) {
        std::copy(mark.begin(), mark.end(), hay.end() - 16);
        EXPECT_EQ(ConstantTimeFind(hay, mark), static_cast<int64_t>(at));
      }
    }
    std::vector<uint8_t> none(len, 0xaa);
    none[len - 1] = 9;  // a prefix of the mark, cut off by the end
    EXPECT_EQ(ConstantTimeFind(none, mark), -1);
  }
  EXPECT_EQ(ConstantTimeFind(std::span<const uint8_t>(mark).first(15), mark), -1);
  const std::array<uint8_t, 3> odd = {7, 6, 5};  // not a multiple of 8 bytes
  EXPECT_EQ(ConstantTimeFind(mark, odd), 2);
}

TEST(Hex, IntoCallerStorage) {
  const std::array<uint8_t, 4> b = {0x00, 0x9f, 0xa0, 0xff};
  std::array<char, 8> text{};
  HexEncodeTo(text, b);
  EXPECT_EQ(std::string(text.begin(), text.end()), HexEncode(b));
  std::array<uint8_t, 4> back{};
  EXPECT_EQ(HexDecodeTo(back, "009FA0ff"), size_t{4});
  EXPECT_EQ(back, b);
  EXPECT_FALSE(HexDecodeTo(back, "0011223344").has_value());  // does not fit
  EXPECT_EQ(HexDecodeTo(back, "zz").error().Message(), "hex: invalid byte: U+007A 'z'");
}

// A child of fork must not serve the bytes its parent's per-thread block
// still holds.
TEST(Random, ChildOfForkDrawsBytesOfItsOwn) {
  std::array<uint8_t, 8> warm{};
  RandomBytes(warm);  // fills this thread's block
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::array<uint8_t, 32> mine{};
    RandomBytes(mine);
    ::_exit(::write(fds[1], mine.data(), mine.size()) == 32 ? 0 : 1);
  }
  std::array<uint8_t, 32> parent{}, from_child{};
  RandomBytes(parent);
  ASSERT_EQ(::read(fds[0], from_child.data(), from_child.size()), 32);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_NE(parent, from_child);
}

}  // namespace
}  // namespace vp::crypto
