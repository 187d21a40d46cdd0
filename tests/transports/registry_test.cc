#include "transports/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace vp::transports {
namespace {

class NamedTransport : public base::Transport {
 public:
  explicit NamedTransport(std::string name) : name_(std::move(name)) {}
  Result<base::ClientFactoryPtr> ClientFactory(const std::string&) const override {
    return Fail("client not supported");
  }
  std::string Name() const override { return name_; }
  std::vector<std::string> ServerOptionKeys() const override { return {}; }
  Result<base::ServerFactoryPtr> ServerFactory(const std::string&,
                                               const std::optional<vp::Args>&) const override {
    return Fail("server not supported");
  }

 private:
  std::string name_;
};

TEST(RegistryTest, RegisterGetAndDuplicates) {
  // The registry lives as long as the process, which may run this test more
  // than once (--gtest_repeat): each run registers a name of its own.
  static int run = 0;
  const std::string name = "regtest_alpha" + std::to_string(run++);
  auto first = std::make_shared<NamedTransport>(name);
  ASSERT_TRUE(Register(first));
  auto again = Register(std::make_shared<NamedTransport>(name));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "transport '" + name + "' already registered");
  EXPECT_EQ(Get(name), first) << "the first registration stays";
  std::string other_case = name;
  other_case[0] = 'R';
  EXPECT_EQ(Get(other_case), nullptr) << "names compare byte for byte";
  EXPECT_EQ(Get("regtest_alph"), nullptr);
  auto names = Transports();
  EXPECT_EQ(std::count(names.begin(), names.end(), name), 1);
}

TEST(RegistryTest, ConcurrentRegistrationsKeepEveryName) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        (void)Register(std::make_shared<NamedTransport>("regtest_c" + std::to_string(i)));
        (void)Get("regtest_c" + std::to_string((i + t) % 50));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto names = Transports();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(std::count(names.begin(), names.end(), "regtest_c" + std::to_string(i)), 1);
  }
}

}  // namespace
}  // namespace vp::transports

namespace vp::transports {
namespace {

TEST(RegistryTest, InitRegistersTheFiveTransportsAndStopsAtTheFirstFailure) {
  (void)Init();  // another test of this process may have filled it already
  auto names = Transports();
  for (const char* want : {"courier_lite", "brume", "nimbus", "vesper", "motley"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), want), 1) << want;
    ASSERT_NE(Get(want), nullptr) << want;
    EXPECT_EQ(Get(want)->Name(), want);
  }
  // Registering again fails on the first of the list.
  auto again = Init();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "transport 'courier_lite' already registered");
}

}  // namespace
}  // namespace vp::transports
