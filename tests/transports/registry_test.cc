#include "transports/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vp::transports {
namespace {

// The least a transport needs to be registered: a name to be filed under. Both factories fail,
// since these tests open no connections.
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
  Registry r;
  const std::string name = "alpha";
  auto first = std::make_shared<NamedTransport>(name);
  ASSERT_TRUE(r.Register(first));
  auto again = r.Register(std::make_shared<NamedTransport>(name));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "transport 'alpha' already registered");
  EXPECT_EQ(r.Get(name), first) << "the first registration stays";
  EXPECT_EQ(r.Get("Alpha"), nullptr) << "names compare byte for byte";
  EXPECT_EQ(r.Get("alph"), nullptr);
  EXPECT_EQ(r.Transports(), std::vector<std::string>{"alpha"});
}

TEST(RegistryTest, NewRegistryHoldsTheFiveTransportsEachTime) {
  auto a = NewRegistry();
  auto b = NewRegistry();
  ASSERT_TRUE(a && b) << "two registries side by side, as two embedded clients have";
  for (const auto* r : {a->get(), b->get()}) {
    auto names = r->Transports();
    EXPECT_EQ(names.size(), 5u);
    for (const char* want : {"courier_lite", "brume", "nimbus", "vesper", "motley"}) {
      ASSERT_NE(r->Get(want), nullptr) << want;
      EXPECT_EQ(r->Get(want)->Name(), want);
    }
  }
  EXPECT_NE((*a)->Get("vesper"), (*b)->Get("vesper")) << "each has transports of its own";
}

}  // namespace
}  // namespace vp::transports
