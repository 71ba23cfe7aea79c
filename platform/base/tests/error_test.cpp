#include <gtest/gtest.h>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace platform::base {
namespace {

TEST(Error, NilAndWrappingText) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Text(), "");
  EXPECT_EQ(fmt::format("{}", nil), "<nil>");

  Error inner = Error::WithCode(61, "connection refused");
  Error outer = Error::Wrap(Error::Wrap(inner, "dial"), "redis GET");
  EXPECT_EQ(outer.Text(), "redis GET: dial: connection refused");
  EXPECT_EQ(outer.Code(), 61);  // a lower layer's code stays visible through wrapping
  EXPECT_EQ(Error::New("x").Code(), std::nullopt);
  EXPECT_EQ(Error::Wrap(Error(), "alone").Text(), "alone");
}

TEST(Error, DetailedCarriesStackOnlyWhenCaptured) {
  Error e = Error::New("boom");
  EXPECT_TRUE(e.HasStack());
  EXPECT_NE(e.Detailed().find("boom\n1. "), std::string::npos);
  EXPECT_EQ(Error::Plain("quiet").Detailed(), "quiet");
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error::New("nope");
  EXPECT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(ok.error());
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "nope");
  EXPECT_EQ(bad.value_or(9), 9);
}

TEST(Context, ValuesShadowAndDoNotLeakToParents) {
  static const ContextKey kKey{"k"};
  Context root;
  Context a = root.With(kKey, 1).WithValue("user", std::string("alice"));
  Context b = a.With(kKey, 2);
  EXPECT_EQ(root.Get(kKey), nullptr);
  EXPECT_EQ(*a.GetAs<int>(kKey), 1);
  EXPECT_EQ(*b.GetAs<int>(kKey), 2);
  EXPECT_EQ(std::any_cast<std::string>(*b.Value("user")), "alice");
  EXPECT_EQ(b.Value("token"), nullptr);

  auto now = Context::Clock::now();
  Context d = root.WithDeadline(now + std::chrono::seconds(5)).WithDeadline(now + std::chrono::seconds(10));
  EXPECT_EQ(*d.Deadline(), now + std::chrono::seconds(5));  // a later deadline never extends an earlier one
}

}  // namespace
}  // namespace platform::base
