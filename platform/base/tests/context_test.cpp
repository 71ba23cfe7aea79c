#include "platform/base/context.h"

#include <gtest/gtest.h>

#include <memory>

namespace platform::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Context, OwnDeadlineOutlastsASpentOneButNotTheLateOne) {
  const auto now = Context::Clock::now();
  auto late = std::make_shared<LateDeadline>();
  const Context spent = Context::Background().WithValue("user", 7).WithLateDeadline(late).WithDeadline(now - 1s);
  ASSERT_TRUE(spent.Expired());
  const Context undo = spent.WithOwnDeadline(now + 10s);
  EXPECT_FALSE(undo.Expired());
  EXPECT_EQ(undo.Deadline(), now + 10s);
  EXPECT_EQ(std::any_cast<int>(*undo.Value("user")), 7);
  EXPECT_EQ(undo.WithDeadline(now + 1h).Deadline(), now + 10s) << "WithDeadline still only shortens";
  late->Set(now + 2s);
  EXPECT_EQ(undo.Deadline(), now + 2s);
}

TEST(LateDeadline, BoundsNothingUntilSetThenOnlyComesSooner) {
  const auto now = Clock::now();
  auto late = std::make_shared<LateDeadline>();
  const Context ctx = Context::Background().WithDeadline(now + 1h).WithLateDeadline(late);
  const Context inner = ctx.WithValue("tag", 1);  // read through later nodes too
  const CallDeadline call = inner.CallDeadlineFor(2h);
  EXPECT_EQ(inner.Deadline(), now + 1h);
  EXPECT_EQ(call.At(), now + 1h);
  EXPECT_FALSE(call.CutOff());
  const auto wake = call.WakeAt();
  EXPECT_LE(wake, Clock::now() + LateDeadline::kRecheck) << "a wait under a late deadline looks again";

  late->Set(now + 2h);  // later than the fixed deadline: changes nothing
  EXPECT_EQ(inner.Deadline(), now + 1h);
  late->Set(now + 1s);
  EXPECT_EQ(inner.Deadline(), now + 1s);
  EXPECT_EQ(call.At(), now + 1s) << "a call begun before the late deadline was set sees it";
  late->Set(now + 1min);  // a later time than the one set is ignored
  EXPECT_EQ(late->Get(), now + 1s);
  EXPECT_FALSE(call.CutOff()) << "not passed yet";

  late->Set(now - 1ms);
  EXPECT_TRUE(inner.Expired());
  EXPECT_TRUE(call.CutOff());
  EXPECT_EQ(inner.Remaining(), Clock::duration::zero());
  // A sooner fixed deadline made later still wins over it.
  EXPECT_EQ(inner.WithDeadline(now - 1s).Deadline(), now - 1s);

  // Without a late deadline a call waits for its own time in one go and is never cut off.
  const CallDeadline plain = Context::Background().CallDeadlineFor(1s);
  EXPECT_EQ(plain.WakeAt(), plain.At());
  EXPECT_FALSE(plain.CutOff());
}

}  // namespace
}  // namespace platform::base
