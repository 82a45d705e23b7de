/*
 * Pins down how the in-memory scheduler and operation logger behave, so that tests built on them
 * can rely on it. Both take a fake clock standing at At(12). Each test first asks for one failure,
 * then makes calls that succeed, and at the end reads back what the fake recorded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "internal/schedule/testing/fake_operation_logger.h"
#include "internal/schedule/testing/fake_scheduler.h"
#include "internal/schedule/testing/store_fixture.h"

namespace loadwarden::schedule {
namespace {

using testing::At;
using ::testing::ElementsAre;

TEST(FakeScheduler, KeepsTheWorkingSetByTheRealRulesAndFailsOnRequest) {
  base::FakeClock clock(At(12));
  testing::FakeScheduler scheduler(clock);
  Span s =
      NewSpan(7, At(11), At(13), TierGuardianship, "", SpanTypeKeepScaledDown, "max_guard", true);
  // The failure is used up by one call: the same span is accepted further down.
  scheduler.FailNext("AddScheduleSpan", base::Error("scheduler: boom"));
  auto failed = scheduler.AddScheduleSpan(s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "scheduler: boom");
  EXPECT_TRUE(scheduler.ActiveSchedule().empty());

  Span invalid = s;
  invalid.Source = "";
  EXPECT_FALSE(scheduler.AddScheduleSpan(invalid));
  ASSERT_TRUE(scheduler.AddScheduleSpan(s));
  // Adding writes a new ID into the caller's span, which ExpireScheduleSpan needs below.
  EXPECT_EQ(s.SpanID.size(), 36u);
  ASSERT_TRUE(scheduler.ProcessScheduleSpans(At(12), {7}));
  EXPECT_EQ(scheduler.EffectiveScheduleSpan(7)->Status, SpanStatusActive);
  ASSERT_TRUE(scheduler.ExpireScheduleSpan(s.SpanID, true, true));
  EXPECT_FALSE(scheduler.EffectiveScheduleSpan(7));
  EXPECT_EQ(scheduler.Schedule(At(11), At(12))->size(), 1u);
  // The range goes by the span's start, not by overlap: starting just after At(11) misses it.
  EXPECT_TRUE(scheduler.Schedule(At(11, 0, 1), At(12))->empty());

  ASSERT_TRUE(scheduler.EnsureBalancingActions("max_guard", {NewBalancingAction(7, "", 10, {})}));
  EXPECT_EQ(scheduler.ActiveBalancingActions().at(0).Source, "max_guard");
  // Failed and refused calls are listed too: three adds here, but one added span.
  EXPECT_THAT(scheduler.Calls(),
              ElementsAre("AddScheduleSpan", "AddScheduleSpan", "AddScheduleSpan",
                          "ProcessScheduleSpans", "ExpireScheduleSpan", "EnsureBalancingActions"));
  EXPECT_EQ(scheduler.AddedSpans().size(), 1u);
  EXPECT_EQ(scheduler.Expired().at(0).spanID, s.SpanID);
}

TEST(FakeOperationLogger, StampsKeepsAndFailsOnRequest) {
  base::FakeClock clock(At(12));
  testing::FakeOperationLogger logger(clock);
  Span span =
      NewSpan(7, At(11), At(13), TierGuardianship, "", SpanTypeKeepScaledDown, "max_guard", true);
  logger.FailNextLog(base::Error("operation logger: failed to save scaling log: full"));
  EXPECT_FALSE(logger.LogScaling(NewScalingLog(OperationTypeScalingDown, span, 1, 2, clock.Now()),
                                 OperationResultSuccess));
  EXPECT_TRUE(logger.LogScaling(NewScalingLog(OperationTypeReverting, span, 1, 2, clock.Now()),
                                OperationResultFailure));
  auto logs = logger.RecentScalingLogs();
  // The first log is kept although its call returned the error.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].FinishedAt, At(12));
  EXPECT_EQ(logs[1].Result, OperationResultFailure);
  EXPECT_EQ(logger.ScalingLogs(At(12), At(12, 0, 1))->size(), 2u);
  // Both logs finished at At(12), so a range starting just after it holds neither.
  EXPECT_TRUE(logger.ScalingLogs(At(12, 0, 1), base::Time())->empty());
}

}  // namespace
}  // namespace loadwarden::schedule
