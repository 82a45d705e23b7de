/*
 * Exercises the scheduler's working set in memory. Most tests assign the held spans or actions
 * directly, run one operation, and compare both the reported records and the held list that
 * remains. Helper builders fix every field a test does not vary, so a case differs from its
 * neighbours only in the times, tier, status or source under test. Times are fixed points around
 * noon and are passed in as `now`, which makes boundary cases such as an end equal to `now` exact.
 * Held order is asserted with ordered matchers, because ties between equally ranked records depend
 * on it.
 */
#include "internal/schedule/recent_schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "internal/schedule/testing/store_fixture.h"

namespace loadwarden::schedule {
namespace {

using namespace std::chrono_literals;
using base::Time;
using base::Zone;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

using testing::At;
using testing::IDs;
using testing::Statuses;

// Builds a span in the middle of its life: id and status are overwritten after construction, so a
// test can start from an active or expired span without running the steps that lead there. The
// source is "max_guard" for each span built here; a test that needs another one sets it
// afterwards.
Span Held(std::string id, std::int64_t device, Time from, Time to, SpanStatus status,
          Tier tier = TierGuardianship, SpanType type = SpanTypeKeepScaledDown,
          bool revert = false) {
  Span s = NewSpan(device, std::move(from), std::move(to), std::move(tier), "", std::move(type),
                   "max_guard", revert);
  s.SpanID = std::move(id);
  s.Status = std::move(status);
  return s;
}

class RecentScheduleTest : public ::testing::Test {
 protected:
  // Starts at 12:00 and moves only when a test sets it. The operations take their time as an
  // argument, so changing this clock has no effect on `rs_` unless its reading is passed in.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(At(12));
  recentSchedule rs_;
};

TEST_F(RecentScheduleTest, StatusAdvance) {
  // `changed` is separate from `status` because an unchanged span must not be reported: the
  // scheduler saves what is returned.
  struct Case {
    const char* name;
    Span span;
    std::string status;
    bool changed;
  };
  const Time now = At(12);
  // The boundaries at 12:00 are the point. A start equal to `now` already activates, while an end
  // equal to `now` does not yet expire: a pending 11:00-12:00 span still becomes active, and an
  // active one stays so. Only an end before `now`, such as 11:00, expires a span, and a revertible
  // one with no other span beside it keeps waiting even then.
  const std::vector<Case> cases{
      {"pending past expires", Held("a", 1, At(10), At(11), SpanStatusPending), "expired", true},
      {"pending from now activates", Held("a", 1, now, At(13), SpanStatusPending), "active", true},
      {"pending ending now activates", Held("a", 1, At(11), now, SpanStatusPending), "active",
       true},
      {"pending future waits", Held("a", 1, At(13), At(14), SpanStatusPending), "pending", false},
      {"active ending now stays", Held("a", 1, At(11), now, SpanStatusActive), "active", false},
      {"active past expires", Held("a", 1, At(10), At(11), SpanStatusActive), "expired", true},
      {"revertible past waits",
       Held("a", 1, At(10), At(11), SpanStatusActive, TierGuardianship, SpanTypeKeepScaledDown,
            true),
       "active", false},
      {"expired never changes", Held("a", 1, At(13), At(14), SpanStatusExpired), "expired", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The device is missing from the store: the span waits as it is.
    rs_.Spans = {c.span};
    // The span belongs to device 1, so a list holding only device 2 must leave it alone. The
    // second call below then starts from the same untouched span, which is why one table row
    // serves both checks.
    EXPECT_THAT(rs_.processSpans(now, {2}), IsEmpty());
    EXPECT_EQ(rs_.Spans[0].Status, c.span.Status);
    auto changed = rs_.processSpans(now, {1});
    EXPECT_EQ(rs_.Spans[0].Status, c.status);
    EXPECT_EQ(changed.size(), c.changed ? 1u : 0u);
    if (c.status == "expired" && c.changed) {
      EXPECT_EQ(rs_.Spans[0].ExpiredAt, now);
      // The second half of the condition lets spans that began active pass, so this bites only for
      // a pending span that expires directly: it never ran and must carry no activation time.
      EXPECT_TRUE(rs_.Spans[0].ActivatedAt.IsZero() || c.span.Status == SpanStatusActive);
    }
    if (c.status == "active" && c.changed) {
      EXPECT_EQ(rs_.Spans[0].ActivatedAt, now);
    }
  }
}

TEST_F(RecentScheduleTest, RevertSkipByTierAndType) {
  const Time now = At(12);
  // The revertible guardianship span past its end, beside one other active span of the device.
  struct Case {
    const char* name;
    std::vector<Span> others;
    bool skipped;
  };
  // Equal tier is the one rank that does not make the revert pointless; both a higher and a lower
  // tier do, except a lower skip_control span. In "equal then lower skips" the equal-tier "o" must
  // not end the search, since "p" behind it decides. The pending span starts at 13:00, so it is
  // still pending after the step and does not count.
  const std::vector<Case> cases{
      {"alone waits", {}, false},
      {"equal tier waits",
       {Held("o", 1, At(11), At(13), SpanStatusActive, TierGuardianship)},
       false},
      {"higher tier skips", {Held("o", 1, At(11), At(13), SpanStatusActive, TierBalance)}, true},
      {"lower tier skips",
       {Held("o", 1, At(11), At(13), SpanStatusActive, TierOptimization)},
       true},
      {"lower skip_control waits",
       {Held("o", 1, At(11), At(13), SpanStatusActive, TierOptimization, SpanTypeSkipControl)},
       false},
      {"equal then lower skips",
       {Held("o", 1, At(11), At(13), SpanStatusActive, TierGuardianship),
        Held("p", 1, At(11), At(13), SpanStatusActive, TierOverride, SpanTypeKeepScaledUp)},
       true},
      {"other device waits", {Held("o", 2, At(11), At(13), SpanStatusActive, TierBalance)}, false},
      {"pending higher waits",
       {Held("o", 1, At(13), At(14), SpanStatusPending, TierBalance)},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "r" ends exactly at `now`, which is enough for this kind of skip. The other spans are not
    // revertible, so none can take over a state to restore, and tier and type alone decide the
    // outcome.
    rs_.Spans = {Held("r", 1, At(10), now, SpanStatusActive, TierGuardianship,
                      SpanTypeKeepScaledDown, true)};
    rs_.Spans.insert(rs_.Spans.end(), c.others.begin(), c.others.end());
    auto changed = rs_.processSpans(now, {1, 2});
    EXPECT_EQ(rs_.Spans[0].Status, c.skipped ? "expired" : "active");
    // Skipping expires the span without giving the device back, so it must not be marked as
    // reverted.
    EXPECT_FALSE(rs_.Spans[0].Reverted);
    const auto ids = IDs(changed);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "r"), c.skipped ? 1 : 0);
  }
}

TEST_F(RecentScheduleTest, RevertSkipSeesEarlierDecisionsAndReportsEachSpanOnce) {
  const Time now = At(12);
  // "p" activates and is skipped in the same step: reported once, in its final state.
  rs_.Spans = {
      Held("p", 1, At(11), now, SpanStatusPending, TierOptimization, SpanTypeKeepScaledUp, true),
      Held("r", 1, At(10), now, SpanStatusActive, TierGuardianship, SpanTypeKeepScaledDown, true),
      Held("b", 1, At(11), At(13), SpanStatusActive, TierBalance)};
  // "p" ends at 12:00, so it first activates and then yields to "b" of the higher balance tier, as
  // "r" does. "b" itself does not change and is absent from the list.
  auto changed = rs_.processSpans(now, {1});
  EXPECT_THAT(Statuses(changed), ElementsAre("p=expired", "r=expired"));
  // Tells this path from a pending span that expires directly: that one would end with the same
  // status but without an activation time.
  EXPECT_EQ(changed[0].ActivatedAt, now);
}

// A guard's spans that follow one another hand on the state from before the first of them, so
// the device is given back that state when the guard lets go, not the one the last span left.
TEST_F(RecentScheduleTest, ASpanThatCarriesOnTakesOverTheStateToRestore) {
  const Time now = At(12);
  devicemanager::StateValue normal, off;
  normal.Type = off.Type = devicemanager::StateValueTypeMode;
  normal.Mode = "normal";
  off.Mode = "off";
  // Both spans of a case share device, tier and source through this builder, so a handover is
  // possible by default and each case removes one condition for it.
  auto price = [](std::string id, Time from, Time to, SpanStatus status, bool revert = true) {
    Span s = Held(std::move(id), 1, std::move(from), std::move(to), std::move(status),
                  TierOptimization, SpanTypeKeepScaledUp, revert);
    s.Source = "price_guard";
    return s;
  };
  // `statuses` lists only the reported spans. When "r" is missing from it, "r" is still active and
  // waiting for its own revert.
  struct Case {
    const char* name;
    Span next;
    std::vector<std::string> statuses;
    std::optional<devicemanager::StateValue> nextRevertTo;
    Time ended = At(11);
  };
  // Already active and holding its own state, this span does not change in the step; only "r" is
  // reported, and "off" must not be overwritten by "normal".
  Span ownState = price("n", At(11), At(14), SpanStatusActive);
  ownState.RevertTo = off;
  Span otherSource = price("n", At(11), At(14), SpanStatusPending);
  otherSource.Source = "user";
  // With "r" ending at 11:00, a successor must cover that moment and go on after it. A start at
  // 11:30 leaves a gap, and an end at 11:00 carries nothing on, so "r" waits in both cases. In the
  // last case "r" ends at 12:00, which is not yet past, so "n" activates but receives nothing in
  // this step.
  const std::vector<Case> cases{
      {"the next hour takes it over",
       price("n", At(11), At(14), SpanStatusPending),
       {"r=expired", "n=active"},
       normal},
      {"a next span that captured its own keeps it", ownState, {"r=expired"}, off},
      {"a next span without revert takes nothing",
       price("n", At(11), At(14), SpanStatusPending, false),
       {"n=active"},
       std::nullopt},
      {"a span of another source takes nothing", otherSource, {"n=active"}, std::nullopt},
      {"a span after a gap takes nothing",
       price("n", At(11, 30), At(14), SpanStatusPending),
       {"n=active"},
       std::nullopt,
       At(11)},
      {"a span ending with it takes nothing",
       price("n", At(10), At(11), SpanStatusActive),
       {},
       std::nullopt},
      {"at its very end a span waits one step",
       price("n", now, At(14), SpanStatusPending),
       {"n=active"},
       std::nullopt,
       now},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Span ended = price("r", At(10), c.ended, SpanStatusActive);
    ended.RevertTo = normal;
    rs_.Spans = {ended, c.next};
    auto changed = rs_.processSpans(now, {1});
    // Compared without order, so the cases state which spans are reported and in what final
    // status, not which of them changed first.
    EXPECT_THAT(Statuses(changed), UnorderedElementsAreArray(c.statuses));
    EXPECT_FALSE(rs_.Spans[0].Reverted);
    EXPECT_EQ(rs_.Spans[1].RevertTo, c.nextRevertTo);
  }
}

// The cut-off is 10:00 and is inclusive: an end at 10:00 is dropped, one at 11:00 stays, even on
// the missing device 4.
TEST_F(RecentScheduleTest, CleanUpByAgeKeepsWhatAKnownDeviceWaitsToGetBack) {
  clock_->Set(At(20));
  auto waiting = [](std::string id, std::int64_t device) {
    return Held(std::move(id), device, At(9), At(10), SpanStatusActive, TierGuardianship,
                SpanTypeKeepScaledDown, true);
  };
  rs_.Spans = {Held("old-expired", 1, At(8), At(9), SpanStatusExpired),
               Held("at-cutoff", 1, At(9), At(10), SpanStatusActive),
               Held("keep", 2, At(9), At(11), SpanStatusActive),
               Held("old-pending", 3, At(8), At(10), SpanStatusPending),
               waiting("revert-due", 1),
               waiting("revert-of-missing", 4),
               Held("missing-recent", 4, At(9), At(11), SpanStatusPending)};
  // Device 4 is not in the store: only its span older than the cut-off goes, unreverted.
  auto aged = rs_.truncateSpans(At(10), {1, 2, 3}, clock_->Now());
  EXPECT_THAT(IDs(rs_.Spans), ElementsAre("keep", "revert-due", "missing-recent"));
  // "old-expired" also leaves the working set but is not reported, since its status does not
  // change. "revert-due" is as old as the others and stays because device 1 is known.
  EXPECT_THAT(Statuses(aged.updated),
              ElementsAre("at-cutoff=expired", "old-pending=expired", "revert-of-missing=expired"));
  EXPECT_FALSE(aged.updated[2].Reverted);
  // "old-pending" stands in both lists: it is saved as expired and then its record is removed. The
  // spans that were active are only saved.
  EXPECT_THAT(IDs(aged.deleted), ElementsAre("old-pending"));
  EXPECT_EQ(aged.updated[0].ExpiredAt, At(20));

  EXPECT_THAT(IDs(rs_.truncateSpans(At(10), {1, 2, 3}, clock_->Now()).updated), IsEmpty());
  // Once reverted, the span ages like any other.
  rs_.Spans[1].Reverted = true;
  rs_.Spans[1].Status = SpanStatusExpired;
  // Index 1 is still "revert-due", because dropping spans keeps the order of the rest. Now that it
  // no longer waits for a revert, the same cut-off takes it.
  rs_.truncateSpans(At(10), {1, 2, 3}, clock_->Now());
  EXPECT_THAT(IDs(rs_.Spans), ElementsAre("keep", "missing-recent"));
}

// Fixes tier, source and `now` (12:00) for the ensure calls, so a test states only times, ids and
// statuses.
class EnsureTest : public RecentScheduleTest {
 protected:
  static Span Wish(Time from, Time to) {
    // Tier and source are whatever the caller had: the ensure sets them.
    return NewSpan(1, std::move(from), std::move(to), "x", "", SpanTypeKeepScaledDown, "y", false);
  }
  // Built from Wish so that a held span and a wish agree in everything except what the ensure sets
  // itself; whether they match then depends on their times alone.
  static Span Mine(std::string id, Time from, Time to, SpanStatus status) {
    Span s = Wish(std::move(from), std::move(to));
    s.Tier = TierBalance;
    s.Source = "balance_guard";
    s.SpanID = std::move(id);
    s.Status = std::move(status);
    return s;
  }
  spanChanges Ensure(Spans incoming, bool extend) {
    return rs_.ensureSpansSchedule(TierBalance, "balance_guard", std::move(incoming), At(12),
                                   extend);
  }
};

TEST_F(EnsureTest, IdenticalListChangesNothing) {
  rs_.Spans = {Mine("a", At(11), At(13), SpanStatusActive),
               Mine("p", At(14), At(15), SpanStatusPending)};
  const Spans before = rs_.Spans;
  // The wishes come in the reverse of the held order, and `extend` is on: neither may count as a
  // change. The comparison with `before` covers the held order as well as every record.
  auto r = Ensure({Wish(At(14), At(15)), Wish(At(11), At(13))}, true);
  EXPECT_THAT(r.updated, IsEmpty());
  EXPECT_THAT(r.deleted, IsEmpty());
  EXPECT_EQ(rs_.Spans, before);
}

TEST_F(EnsureTest, EmptyListDeletesPendingAndCutsActiveOnlyOfTierAndSource) {
  Span otherTier = Mine("t", At(14), At(15), SpanStatusPending);
  otherTier.Tier = TierGuardianship;
  Span otherSource = Mine("s", At(14), At(15), SpanStatusPending);
  otherSource.Source = "max_guard";
  // Trace of the removals: "done" moves into the place of "p1", which leaves "p2" last, so
  // deleting it moves nothing. "done" ended at 11:00, before `now`, and is therefore neither cut
  // nor reported.
  rs_.Spans = {Mine("p1", At(14), At(15), SpanStatusPending),
               otherTier,
               Mine("a", At(11), At(13), SpanStatusActive),
               otherSource,
               Mine("p2", At(16), At(17), SpanStatusPending),
               Mine("done", At(10), At(11), SpanStatusActive)};
  auto r = Ensure({}, false);
  EXPECT_THAT(IDs(r.deleted), ElementsAre("p1", "p2"));
  EXPECT_THAT(IDs(r.updated), ElementsAre("a"));
  EXPECT_EQ(r.updated[0].To, At(12));
  // Each deleted span's place is taken by the last held one.
  EXPECT_THAT(IDs(rs_.Spans), ElementsAre("done", "t", "a", "s"));
  // The cut only sets the end to 12:00. The status changes in a later processSpans, once `now` is
  // past that end.
  EXPECT_EQ(rs_.Spans[2].Status, SpanStatusActive);
}

TEST_F(EnsureTest, ExtensionKeepsIDAndReportsTheKeyItLeaves) {
  rs_.Spans = {Mine("a", At(11), At(13), SpanStatusActive)};
  // The wish 10:30-14:00 encloses the held 11:00-13:00, so the held span is widened in place and
  // stays active instead of being replaced.
  auto r = Ensure({Wish(At(10, 30), At(14))}, true);
  ASSERT_THAT(IDs(r.updated), ElementsAre("a"));
  EXPECT_EQ(rs_.Spans.size(), 1u);
  EXPECT_EQ(rs_.Spans[0].From, At(10, 30));
  EXPECT_EQ(rs_.Spans[0].To, At(14));
  EXPECT_EQ(rs_.Spans[0].Status, SpanStatusActive);
  // The record key is built from the start and the id, so moving the start from 11:00 to 10:30
  // leaves a record under the old key that has to go.
  EXPECT_THAT(r.replacedKeys, ElementsAre("2024-03-05T11:00:00Z_a"));

  // Only the end moves here, to 15:00. The key stays the same and the save overwrites the record;
  // reporting the key as replaced would remove the record just saved.
  auto later = Ensure({Wish(At(10, 30), At(15))}, true);
  EXPECT_THAT(IDs(later.updated), ElementsAre("a"));
  EXPECT_THAT(later.replacedKeys, IsEmpty());
}

TEST_F(EnsureTest, WithoutExtendOrEndingEarlierTheHeldSpanGoesAndTheWishIsAdded) {
  struct Case {
    const char* name;
    SpanStatus held;
    Span wish;
    bool extend;
  };
  // The held span ends at 13:00. A wish ending at 12:30 cannot widen it, so `extend` makes no
  // difference there; the wish ending at 14:00 could, but `extend` is off.
  const std::vector<Case> cases{
      {"longer without extend", SpanStatusActive, Wish(At(11), At(14)), false},
      {"ending earlier, active", SpanStatusActive, Wish(At(11), At(12, 30)), true},
      {"ending earlier, pending", SpanStatusPending, Wish(At(12, 10), At(12, 30)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rs_.Spans = {Mine("h", At(12, 10), At(13), c.held)};
    auto r = Ensure({c.wish}, c.extend);
    // An active held span is cut but stays in the list beside the added one; a pending one is
    // deleted, which leaves the added span alone.
    ASSERT_EQ(rs_.Spans.size(), c.held == SpanStatusActive ? 2u : 1u);
    const Span& added = rs_.Spans.back();
    EXPECT_NE(added.SpanID, "h");
    EXPECT_EQ(added.Status, SpanStatusPending);
    EXPECT_EQ(added.Tier, TierBalance);
    EXPECT_EQ(added.Source, "balance_guard");
    // The cut span is reported first and the added one last, as a complete record with the tier
    // and source filled in.
    EXPECT_EQ(r.updated.back(), added);
    if (c.held == SpanStatusActive) {
      EXPECT_EQ(rs_.Spans[0].To, At(12));
      EXPECT_EQ(r.updated[0].SpanID, "h");
    } else {
      EXPECT_THAT(IDs(r.deleted), ElementsAre("h"));
    }
  }
}

TEST_F(EnsureTest, MergesDropsPastWishesAndFollowsMovedSpans) {
  // "p1" is deleted first and "p3" moves into its place; "p3" must still be matched by its wish.
  rs_.Spans = {Mine("p1", At(14), At(15), SpanStatusPending),
               Mine("p2", At(16), At(17), SpanStatusPending),
               Mine("p3", At(18), At(19), SpanStatusPending)};
  // At 12:00 the wish 10:00-11:00 is already over and is dropped. The two halves 18:00-18:30 and
  // 18:30-19:00 merge to 18:00-19:00, which equals "p3"; unmerged, neither half would match, and
  // "p3" would be replaced by two new spans. Nothing in `updated` shows that no span was added.
  auto r = Ensure({Wish(At(10), At(11)), Wish(At(18), At(18, 30)), Wish(At(18, 30), At(19)),
                   Wish(At(16), At(17))},
                  false);
  EXPECT_THAT(IDs(r.deleted), ElementsAre("p1"));
  EXPECT_THAT(r.updated, IsEmpty());
  EXPECT_THAT(IDs(rs_.Spans), ElementsAre("p3", "p2"));
}

TEST_F(RecentScheduleTest, AddExpireRevertAndEffectiveSpan) {
  Span mine = Held("given", 1, At(11), At(13), SpanStatusActive, TierOptimization);
  // The argument is changed too: the caller's id "given" and its active status are replaced, so
  // the caller can go on with the span as it is held.
  rs_.addSpan(mine);
  EXPECT_EQ(mine.SpanID.size(), 36u);
  EXPECT_EQ(mine.Status, SpanStatusPending);
  EXPECT_EQ(rs_.Spans.back(), mine);

  // Each span has a part in the lookup for device 1: "o1" is held first but ranks lower, "b" ranks
  // higher but is pending, and "g1" wins over its equal "g2" by held order.
  rs_.Spans = {Held("o1", 1, At(11), At(13), SpanStatusActive, TierOptimization),
               Held("g1", 1, At(11), At(13), SpanStatusActive, TierGuardianship),
               Held("g2", 1, At(11), At(13), SpanStatusActive, TierGuardianship),
               Held("b", 1, At(11), At(13), SpanStatusPending, TierBalance),
               Held("x", 2, At(11), At(13), SpanStatusActive, TierOptimization)};
  EXPECT_EQ(rs_.effectiveDeviceSpan(1)->SpanID, "g1");
  EXPECT_FALSE(rs_.effectiveDeviceSpan(3));
  EXPECT_THAT(rs_.scheduleSpansDevices(), ElementsAre(1, 2));

  auto reverted = rs_.setRevertTo("g1", devicemanager::NewStateValue("charging"));
  ASSERT_TRUE(reverted);
  EXPECT_EQ(rs_.Spans[1].RevertTo, devicemanager::NewStateValue("charging"));
  EXPECT_FALSE(rs_.setRevertTo("nope", {}));

  // The last argument decides about the end: with it "g1" is cut from 13:00 to 12:00, without it
  // "g2" below keeps 13:00 although it is expired.
  auto expired = rs_.expireSpan("g1", true, At(12), true);
  ASSERT_TRUE(expired);
  EXPECT_EQ(*expired, rs_.Spans[1]);
  EXPECT_EQ(expired->Status, SpanStatusExpired);
  EXPECT_TRUE(expired->Reverted);
  EXPECT_EQ(expired->To, At(12));
  EXPECT_EQ(rs_.expireSpan("g2", false, At(12), false)->To, At(13));
  EXPECT_FALSE(rs_.expireSpan("nope", false, At(12), false));
  // With both guardianship spans expired and "b" still pending, the lower tier takes effect.
  EXPECT_EQ(rs_.effectiveDeviceSpan(1)->SpanID, "o1");
}

BalancingAction Action(std::int64_t device, std::string source, std::int64_t amps,
                       std::string mode = "NL1L2L3") {
  return NewBalancingAction(device, std::move(source), amps,
                            devicemanager::PhaseMode(std::move(mode)));
}

// Leaves out id, creation time and phase mode, so expected lists can be written as literals; the
// fields that matter are checked separately.
std::vector<std::string> Targets(const BalancingActions& list) {
  std::vector<std::string> out;
  for (const auto& a : list)
    out.push_back(fmt::format("{}:{}:{}", a.Source, a.DeviceID, a.TargetOfferedCurrent));
  return out;
}

TEST_F(RecentScheduleTest, BalancingActionsReconcilePerSource) {
  // The wish names 7:16 twice, and only one action may be held for it.
  auto first =
      rs_.ensureBalancingActions("balance_guard",
                                 {Action(7, "balance_guard", 16), Action(7, "balance_guard", 16),
                                  Action(8, "balance_guard", 10)},
                                 clock_->Now());
  EXPECT_THAT(Targets(first.added), ElementsAre("balance_guard:7:16", "balance_guard:8:10"));
  EXPECT_EQ(first.added[0].CreatedAt, At(12));
  EXPECT_EQ(first.added[0].ID.size(), 36u);
  rs_.ensureBalancingActions("max_guard", {Action(7, "max_guard", 6)}, clock_->Now());
  const BalancingActions before = rs_.Actions;

  // The same wish in another order must not touch anything. In particular the source's actions do
  // not move behind "max_guard", which happens only when something changed.
  auto again = rs_.ensureBalancingActions(
      "balance_guard", {Action(8, "balance_guard", 10), Action(7, "balance_guard", 16)},
      clock_->Now());
  EXPECT_THAT(again.added, IsEmpty());
  EXPECT_THAT(again.removed, IsEmpty());
  EXPECT_EQ(rs_.Actions, before);

  // Device 7 may hold two actions of one source when they differ, here 16 against 12 with another
  // phase mode. 7:16 is kept, 8:10 goes and 7:12 is added; the source then stands behind
  // "max_guard", kept actions before added ones.
  auto changed = rs_.ensureBalancingActions(
      "balance_guard", {Action(7, "balance_guard", 16), Action(7, "balance_guard", 12, "NL1")},
      clock_->Now());
  EXPECT_THAT(Targets(changed.removed), ElementsAre("balance_guard:8:10"));
  EXPECT_THAT(Targets(changed.added), ElementsAre("balance_guard:7:12"));
  EXPECT_THAT(Targets(rs_.Actions),
              ElementsAre("max_guard:7:6", "balance_guard:7:16", "balance_guard:7:12"));
  EXPECT_EQ(rs_.Actions[1], before[0]);  // kept with its id and time

  EXPECT_THAT(rs_.cleanUpBalancingActions("max_guard", {7}), IsEmpty());
  // An empty device list withdraws everything of this source, yet "max_guard" keeps its action for
  // device 7: the list applies only to the named source.
  EXPECT_THAT(Targets(rs_.cleanUpBalancingActions("balance_guard", {})),
              ElementsAre("balance_guard:7:16", "balance_guard:7:12"));
  EXPECT_THAT(Targets(rs_.Actions), ElementsAre("max_guard:7:6"));

  rs_.Actions = {Action(7, "max_guard", 6), Action(8, "balance_guard", 10),
                 Action(9, "max_guard", 6)};
  EXPECT_THAT(Targets(rs_.cleanUpBalancingActions("max_guard", {7})), ElementsAre("max_guard:9:6"));
  EXPECT_THAT(Targets(rs_.Actions), ElementsAre("max_guard:7:6", "balance_guard:8:10"));

  // Unlike the clean-up per source, this goes by device alone, so the second call drops the action
  // of "max_guard" without naming it.
  EXPECT_THAT(rs_.removeGhostBalancingActions({7, 8}), IsEmpty());
  EXPECT_THAT(Targets(rs_.removeGhostBalancingActions({8})), ElementsAre("max_guard:7:6"));
  EXPECT_THAT(Targets(rs_.Actions), ElementsAre("balance_guard:8:10"));
}

}  // namespace
}  // namespace loadwarden::schedule
