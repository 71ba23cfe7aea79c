#include <gtest/gtest.h>

#include <cerrno>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/base/stop.h"

#include <thread>

namespace platform::base {

// Outside the anonymous namespace and never inlined: the stack names it through the dynamic symbol table.
[[gnu::noinline]] Error errorTestMakeFailure();
Error errorTestMakeFailure() { return Error::New("boom"); }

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
  // With a nil cause there is nothing to join, so no ": " follows the message.
  EXPECT_EQ(Error::Wrap(Error(), "alone").Text(), "alone");
}

TEST(Error, DetailedCarriesStackOnlyWhenCaptured) {
  Error e = errorTestMakeFailure();
  EXPECT_TRUE(e.HasStack());
  std::string detailed = e.Detailed();
  EXPECT_TRUE(detailed.starts_with("boom\n1. ")) << detailed;
  // The frames are code: the function that made the error comes first, named, then its caller here.
  EXPECT_NE(detailed.find("\n1. platform::base::errorTestMakeFailure()+0x"), std::string::npos) << detailed;
  // The test body has internal linkage and so no dynamic symbol; its frame falls back to the
  // program's file name and an offset.
  EXPECT_NE(detailed.find("\n2. " + std::string(program_invocation_name) + "+0x"), std::string::npos) << detailed;
  EXPECT_EQ(Error::Plain("quiet").Detailed(), "quiet");
}

TEST(Error, DetailsSurviveWrappingAndLeaveTextAndCodeAlone) {
  Error inner =
      Error::WithCode(61, "write failed")
          .With({.kind = ErrorKind::kUnavailable, .retryable = true, .sqlstate = "08006", .http_status = 503});
  EXPECT_EQ(inner.Text(), "write failed");
  EXPECT_EQ(inner.Code(), 61);

  // A wrapper adds a property and overrides another; the rest is read through the chain.
  Error outer =
      Error::Wrap(inner, "upload").With({.retryable = false, .outcome = Outcome::kUnknown, .s3_code = "SlowDown"});
  EXPECT_EQ(outer.Text(), "upload: write failed");
  EXPECT_EQ(outer.Code(), 61);
  const ErrorDetails d = outer.Details();
  EXPECT_EQ(d.kind, ErrorKind::kUnavailable);
  EXPECT_FALSE(outer.Retryable());
  EXPECT_EQ(outer.Outcome(), Outcome::kUnknown);
  EXPECT_EQ(d.sqlstate, "08006");
  EXPECT_EQ(d.s3_code, "SlowDown");
  EXPECT_EQ(d.http_status, 503);
  EXPECT_TRUE(inner.Retryable());  // the cause itself is untouched

  EXPECT_EQ(Error::New("x").Details(), ErrorDetails{});
  EXPECT_FALSE(Error().WithKind(ErrorKind::kTimeout));  // nil stays nil
  Error t = Error::Plain("slow").WithKind(ErrorKind::kTimeout, true);
  EXPECT_EQ(t.Kind(), ErrorKind::kTimeout);
  EXPECT_TRUE(t.Retryable());
  EXPECT_FALSE(t.HasStack());
  EXPECT_EQ(ErrorKindName(t.Kind()), "timeout");
}

TEST(Error, OutcomeIsTheOutermostOneSaidAndUnknownWhenNoneIs) {
  // Nothing said, however deep the chain and whatever else it carries: unknown, never guessed.
  const Error bare = Error::Wrap(Error::New("reset").WithKind(ErrorKind::kUnavailable, true), "insert");
  EXPECT_EQ(bare.Outcome(), Outcome::kUnknown);
  EXPECT_FALSE(bare.Details().outcome.has_value());

  // Said by the layer that made the call, carried through wrappers that say nothing.
  const Error refused = Error::New("duplicate key")
                            .With({.kind = ErrorKind::kConflict, .outcome = Outcome::kNotDone, .sqlstate = "23505"});
  EXPECT_EQ(Error::Wrap(Error::Wrap(refused, "file"), "upload").Outcome(), Outcome::kNotDone);

  // A wrapper that knows more says so and keeps the rest of its own details.
  const Error committed =
      Error::Wrap(refused, "invalidation after commit").WithKind(ErrorKind::kUnavailable).WithOutcome(Outcome::kDone);
  EXPECT_EQ(committed.Outcome(), Outcome::kDone);
  EXPECT_EQ(committed.Kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(committed.Details().sqlstate, "23505");
  EXPECT_EQ(refused.Outcome(), Outcome::kNotDone);  // the cause itself is untouched
  EXPECT_FALSE(Error().WithOutcome(Outcome::kDone));

  EXPECT_EQ(OutcomeName(Outcome::kNotDone), "not done");
  EXPECT_EQ(OutcomeName(Outcome::kDone), "done");
  EXPECT_EQ(OutcomeName(Outcome::kUnknown), "unknown");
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
  // The second With on the same key shadows the value in b only; a still reads 1.
  EXPECT_EQ(*a.GetAs<int>(kKey), 1);
  EXPECT_EQ(*b.GetAs<int>(kKey), 2);
  // Set on a and found from b by walking up through the shadowing value.
  EXPECT_EQ(std::any_cast<std::string>(*b.Value("user")), "alice");
  EXPECT_EQ(b.Value("token"), nullptr);

  auto now = Context::Clock::now();
  Context d = root.WithDeadline(now + std::chrono::seconds(5)).WithDeadline(now + std::chrono::seconds(10));
  EXPECT_EQ(*d.Deadline(), now + std::chrono::seconds(5));  // a later deadline never extends an earlier one
}

TEST(Context, EffectiveDeadlineIsTheSoonerOfContextAndTimeout) {
  using std::chrono::seconds;
  const auto before = Context::Clock::now();
  Context none;
  EXPECT_EQ(none.Remaining(), std::nullopt);
  EXPECT_FALSE(none.Expired());
  // A zero time-out sets no limit of its own; with no context deadline either, the result is the
  // far end of the clock.
  EXPECT_EQ(none.EffectiveDeadline(seconds(0)), Context::Clock::time_point::max());
  EXPECT_GE(none.EffectiveDeadline(seconds(3)), before + seconds(3));
  // Adding the largest duration to the present would overflow, so the result has to stop at the
  // maximum.
  EXPECT_EQ(none.EffectiveDeadline(Context::Clock::duration::max()), Context::Clock::time_point::max());

  Context soon = none.WithDeadline(before + seconds(2));
  EXPECT_EQ(soon.EffectiveDeadline(seconds(3)), before + seconds(2));
  EXPECT_EQ(soon.EffectiveDeadline(seconds(0)), before + seconds(2));
  const auto tight = soon.EffectiveDeadline(std::chrono::milliseconds(1));
  // The clock is read again after the call, so the bound holds however long the call took.
  EXPECT_LE(tight, Context::Clock::now() + std::chrono::milliseconds(1));
  EXPECT_LE(*soon.Remaining(), seconds(2));
  EXPECT_FALSE(soon.Expired());

  Context past = none.WithDeadline(before - seconds(1));
  EXPECT_TRUE(past.Expired());
  // Time left stops at zero and does not go negative once the deadline has passed.
  EXPECT_EQ(past.Remaining(), Context::Clock::duration::zero());
}

TEST(Stop, SleepEndsOnStopRequestOrDeadline) {
  std::stop_source source;
  // False means the whole time was slept; true means a stop request ended it.
  EXPECT_FALSE(SleepFor(source.get_token(), std::chrono::milliseconds(1)));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    source.request_stop();
  });
  EXPECT_TRUE(SleepFor(source.get_token(), std::chrono::hours(1)));  // returns on the request, not in an hour
  stopper.join();
  EXPECT_TRUE(SleepFor(source.get_token(), std::chrono::hours(1)));  // already requested: at once
}

}  // namespace
}  // namespace platform::base
