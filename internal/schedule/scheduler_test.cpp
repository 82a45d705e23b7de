#include "internal/schedule/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/clock.h"
#include "base/environment.h"
#include "base/log.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_store.h"
#include "internal/schedule/testing/store_fixture.h"

namespace loadwarden::schedule {
namespace {

using namespace std::chrono_literals;
using base::Time;
using base::Zone;
using base::file::testing::FaultyFileSystem;
using testing::At;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::IDs;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::Statuses;
using Op = FaultyFileSystem::Op;

Span Guard(std::int64_t device, Time from, Time to, Tier tier = TierGuardianship) {
  return NewSpan(device, std::move(from), std::move(to), std::move(tier), "",
                 SpanTypeKeepScaledDown, "max_guard", true);
}

class SchedulerTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    Open();
  }

  // A scheduler over the same database, as after a restart.
  void Open() {
    auto s = NewScheduler(cfg_, db_, bus_, nullptr, *clock_);
    ASSERT_TRUE(s) << s.error().Text();
    scheduler_ = *s;
  }

  // A scheduler over the same database that saves the balancing actions on a writer thread.
  std::shared_ptr<Scheduler> OpenWithWriter() {
    auto made = NewScheduler(cfg_, db_, bus_, nullptr, *clock_, writerEnv_.get());
    EXPECT_TRUE(made) << made.error().Text();
    return made ? *made : nullptr;
  }

  std::vector<std::string> StoredKeys() { return StoreFixture::StoredKeys("schedule_spans"); }

  const std::unique_ptr<base::Environment> writerEnv_ = base::NewSystemEnvironment();
  std::shared_ptr<Scheduler> scheduler_;
};

TEST_F(SchedulerTest, AddRefusesOverlapsWithinATierOnly) {
  struct Case {
    const char* name;
    Span span;
    std::string error;
  };
  const std::vector<Case> cases{
      {"first", Guard(1, At(10), At(10, 10)), ""},
      {"touching", Guard(1, At(10, 10), At(10, 20)), ""},
      {"crossing", Guard(1, At(10, 5), At(10, 15)),
       "scheduler: provided span overlaps within tier 'guardianship' with the existing schedule"},
      {"other tier", Guard(1, At(10, 5), At(10, 15), TierOverride), ""},
      {"other device", Guard(2, At(10, 5), At(10, 15)), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Span s = c.span;
    auto r = scheduler_->AddScheduleSpan(s);
    EXPECT_EQ(r ? "" : r.error().Text(), c.error);
    EXPECT_EQ(Events(), c.error.empty() ? std::vector<std::string>{"schedule_update"}
                                        : std::vector<std::string>{});
    if (c.error.empty()) {
      EXPECT_EQ(s.SpanID.size(), 36u);
      EXPECT_EQ(s.Status, SpanStatusPending);
    }
  }
  EXPECT_EQ(scheduler_->ActiveSchedule().size(), 4u);
  EXPECT_EQ(StoredKeys().size(), 4u);

  // An expired span never blocks.
  auto held = scheduler_->ActiveSchedule();
  ASSERT_TRUE(scheduler_->ExpireScheduleSpan(held[0].SpanID, true, false));
  Span again = Guard(1, At(10), At(10, 5));
  EXPECT_TRUE(scheduler_->AddScheduleSpan(again));
}

// The guard that pauses a device does not look at the other guards' spans: the schedule joins
// its pause to a hold down that begins within minutes. A user's override is kept as asked.
TEST_F(SchedulerTest, AGuardsPauseIsJoinedToAHoldDownBeginningShortlyAfterIt) {
  Span price = NewSpan(1, At(10, 43), At(12), TierOptimization, "", SpanTypeKeepScaledDown,
                       "price_guard", true);
  ASSERT_TRUE(scheduler_->AddScheduleSpan(price));
  Span pause = Guard(1, At(10, 30), At(10, 40));
  ASSERT_TRUE(scheduler_->AddScheduleSpan(pause));
  EXPECT_EQ(pause.To, At(10, 43));
  auto held = scheduler_->ActiveSchedule().Find({FilterSpanByIDs({pause.SpanID})});
  ASSERT_TRUE(held);
  EXPECT_EQ(held->To, At(10, 43));

  Span user = Guard(1, At(10, 30), At(10, 40), TierOverride);
  user.Source = "user";
  ASSERT_TRUE(scheduler_->AddScheduleSpan(user));
  EXPECT_EQ(user.To, At(10, 40));
}

// The balance guard restates its choices at every main-meter report; one the merge does not
// take is kept and saved, but announcing it ran the guard cycle and the executor every few
// seconds for nothing.
TEST_F(SchedulerTest, ABalanceWishThatLeavesTheMergeWhereItWasIsSavedUnannounced) {
  const auto wish = [](std::int64_t threePhases) {
    BalancingAction a = NewBalancingAction(7, "", threePhases, devicemanager::PhaseMode("NL1L2L3"));
    a.Choices = {{.PhaseMode = devicemanager::PhaseMode("NL1L2L3"),
                  .Current = threePhases,
                  .LeastAllowed = 8,
                  .AwaitsPower = true},
                 {.PhaseMode = devicemanager::PhaseMode("NL1"), .Current = 16}};
    return a;
  };
  ASSERT_TRUE(scheduler_->EnsureBalancingActions(
      "max_guard", {NewBalancingAction(7, "", 9, devicemanager::PhaseMode("NL1"))}));
  ASSERT_TRUE(scheduler_->EnsureBalancingActions("balance_guard", {wish(9)}));
  ASSERT_THAT(Events(), ElementsAre("schedule_update", "schedule_update"));

  ASSERT_TRUE(scheduler_->EnsureBalancingActions("balance_guard", {wish(8)}));
  EXPECT_THAT(Events(), IsEmpty()) << "still 9 A on NL1 within the max guard's power";
  const auto held = scheduler_->ActiveBalancingActions().FilterSource("balance_guard");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].TargetOfferedCurrent, 8);
  EXPECT_EQ(domain_->Keys("balancing_actions")->size(), 2u);

  ASSERT_TRUE(scheduler_->EnsureBalancingActions("max_guard", {}));
  EXPECT_THAT(Events(), ElementsAre("schedule_update"));
  EXPECT_EQ(scheduler_->EffectiveBalancingAction(7)->TargetPhaseMode.String(), "NL1L2L3");
}

TEST_F(SchedulerTest, InvalidSpanChangesNothing) {
  Span s = Guard(1, At(10), At(11));
  s.Source = "";
  auto r = scheduler_->AddScheduleSpan(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "scheduler: provided shcedule span is invalid: scheduler: source must be set");
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalid));
  EXPECT_THAT(scheduler_->ActiveSchedule(), IsEmpty());
  EXPECT_THAT(StoredKeys(), IsEmpty());
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(SchedulerTest, FailedSaveKeepsTheChangeAndStillPublishes) {
  Span s = Guard(1, At(12), At(13));
  fs_.FailAt(Op::kWrite, 1);
  auto r = scheduler_->AddScheduleSpan(s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("scheduler: failed to save span " + s.SpanID + ": "));
  EXPECT_THAT(r.error().Text(), HasSubstr("(injected)"));
  EXPECT_THAT(IDs(scheduler_->ActiveSchedule()), ElementsAre(s.SpanID));
  EXPECT_THAT(Events(), ElementsAre("schedule_update"));
  EXPECT_THAT(StoredKeys(), IsEmpty());

  // The next write of the span brings the database back in line.
  ASSERT_TRUE(scheduler_->SetScheduleSpanRevertTo(s.SpanID, devicemanager::NewStateValue("on")));
  EXPECT_THAT(StoredKeys(), ElementsAre(s.key()));
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_TRUE(scheduler_->SetScheduleSpanRevertTo("unknown", {}));
  EXPECT_TRUE(scheduler_->ExpireScheduleSpan("unknown", false, false));
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(SchedulerTest, EnsurePublishesOnlyChangesAndProcessingAlways) {
  Spans wish{Guard(1, At(12, 30), At(13)), Guard(1, At(13), At(14))};
  ASSERT_TRUE(scheduler_->EnsureScheduleSpans(TierOptimization, "price_guard", wish, false));
  EXPECT_THAT(Events(), ElementsAre("schedule_update"));
  auto held = scheduler_->ActiveSchedule();
  ASSERT_EQ(held.size(), 1u);  // merged
  EXPECT_EQ(held[0].Source, "price_guard");
  EXPECT_EQ(held[0].To, At(14));

  ASSERT_TRUE(scheduler_->EnsureScheduleSpans(TierOptimization, "price_guard", wish, false));
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_EQ(scheduler_->ActiveSchedule(), held);

  ASSERT_TRUE(scheduler_->ProcessScheduleSpans(At(12), {1}));
  ASSERT_TRUE(scheduler_->ProcessScheduleSpans(At(12), {1}));
  EXPECT_THAT(Events(), ElementsAre("schedule_processed", "schedule_processed"));

  ASSERT_TRUE(scheduler_->EnsureScheduleSpans(TierOptimization, "price_guard", {}, false));
  EXPECT_THAT(Events(), ElementsAre("schedule_update"));
  EXPECT_THAT(StoredKeys(), IsEmpty());
}

TEST_F(SchedulerTest, ProcessingPersistsStatusesAndDropsOldSpans) {
  Span active = Guard(1, At(11), At(13)), pending = Guard(2, At(14), At(15)),
       old = Guard(3, At(10), At(11));
  old.Revert = false;
  for (Span* s : {&active, &pending, &old}) ASSERT_TRUE(scheduler_->AddScheduleSpan(*s));
  ASSERT_TRUE(scheduler_->ProcessScheduleSpans(At(12), {1, 2, 3}));
  auto stored = scheduler_->Schedule(At(0), Time());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Find({FilterSpanByIDs({active.SpanID})})->Status, SpanStatusActive);
  EXPECT_EQ(stored->Find({FilterSpanByIDs({old.SpanID})})->Status, SpanStatusExpired);

  // The expired span leaves memory by age; its record stays until it expires in the database.
  cfg_->Put(settings::kRecentScheduleRetention, 30min);
  ASSERT_TRUE(scheduler_->ProcessScheduleSpans(At(12), {1, 2, 3}));
  EXPECT_THAT(IDs(scheduler_->ActiveSchedule()), ElementsAre(active.SpanID, pending.SpanID));
  stored = scheduler_->Schedule(At(0), Time());
  EXPECT_THAT(IDs(*stored), ElementsAre(old.SpanID, active.SpanID, pending.SpanID));
}

// A device that one inventory refresh did not list keeps its spans, unchanged, and gets them
// back with the next refresh; so a device held down is still restored at its span's end.
TEST_F(SchedulerTest, ADeviceMissingFromARefreshKeepsItsSpans) {
  Span held = Guard(1, At(11), At(12, 30)), next = Guard(1, At(13), At(14));
  for (Span* s : {&held, &next}) ASSERT_TRUE(scheduler_->AddScheduleSpan(*s));
  ASSERT_TRUE(scheduler_->ProcessScheduleSpans(At(12), {1}));
  ASSERT_TRUE(
      scheduler_->SetScheduleSpanRevertTo(held.SpanID, devicemanager::NewBinaryStateValue(true)));

  ASSERT_TRUE(scheduler_->ProcessScheduleSpans(At(13, 30), {}));
  auto spans = scheduler_->ActiveSchedule();
  EXPECT_THAT(Statuses(spans), ElementsAre(held.SpanID + "=active", next.SpanID + "=pending"));
  EXPECT_THAT(scheduler_->ControlledDevices(), ElementsAre(1));

  ASSERT_TRUE(scheduler_->ProcessScheduleSpans(At(13, 31), {1}));
  auto effective = scheduler_->EffectiveScheduleSpan(1);
  ASSERT_TRUE(effective);
  EXPECT_EQ(effective->SpanID, held.SpanID) << "past its end, waiting for its revert";
  EXPECT_EQ(effective->RevertTo, devicemanager::NewBinaryStateValue(true));
  EXPECT_THAT(Statuses(scheduler_->ActiveSchedule()),
              ElementsAre(held.SpanID + "=active", next.SpanID + "=active"));

  // Gone for longer than the retention: only then are its spans dropped, unreverted.
  cfg_->Put(settings::kRecentScheduleRetention, 1h);
  ASSERT_TRUE(scheduler_->ProcessScheduleSpans(At(14, 0, 1), {}));
  EXPECT_THAT(IDs(scheduler_->ActiveSchedule()), ElementsAre(next.SpanID));
  ASSERT_TRUE(scheduler_->ProcessScheduleSpans(At(15, 1), {}));
  EXPECT_THAT(scheduler_->ActiveSchedule(), IsEmpty());
  auto stored = scheduler_->Schedule(At(0), Time());
  ASSERT_TRUE(stored);
  EXPECT_THAT(Statuses(*stored), ElementsAre(held.SpanID + "=expired", next.SpanID + "=expired"));
  EXPECT_FALSE(stored->at(0).Reverted);
}

// However short the retention is made, a device held down waits in the schedule until the
// executor has given it back.
TEST_F(SchedulerTest, AHeldDownDeviceIsRestoredAfterARetentionChange) {
  Span held = Guard(1, At(11), At(12));
  ASSERT_TRUE(scheduler_->AddScheduleSpan(held));
  ASSERT_TRUE(scheduler_->ProcessScheduleSpans(At(11, 30), {1}));
  ASSERT_TRUE(
      scheduler_->SetScheduleSpanRevertTo(held.SpanID, devicemanager::NewBinaryStateValue(true)));
  for (base::Duration retention : {0s, 1s}) {
    SCOPED_TRACE(retention.count());
    cfg_->Put(settings::kRecentScheduleRetention, retention);
    ASSERT_TRUE(scheduler_->ProcessScheduleSpans(At(12, 5), {1}));
    auto effective = scheduler_->EffectiveScheduleSpan(1);
    ASSERT_TRUE(effective);
    EXPECT_EQ(effective->SpanID, held.SpanID);
    EXPECT_TRUE(effective->isRevertible());
  }
  // The executor's revert, then the span ages as any other.
  ASSERT_TRUE(scheduler_->ExpireScheduleSpan(held.SpanID, true, false));
  ASSERT_TRUE(scheduler_->ProcessScheduleSpans(At(12, 6), {1}));
  EXPECT_THAT(scheduler_->ActiveSchedule(), IsEmpty());
  auto stored = scheduler_->Schedule(At(0), Time());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_TRUE(stored->at(0).Reverted);
}

TEST_F(SchedulerTest, SavesThenDeletesAndStopsAtTheFirstFailure) {
  // An old pending span of a device the store does not know is saved as expired (write 1),
  // then its record removed (write 2).
  struct Case {
    int failingWrite;
    std::string error;
    bool recordLeft;
  };
  for (const auto& c : {Case{1, "scheduler: failed to save span ", true},
                        Case{2, "scheduler: failed to delete span ", true}, Case{3, "", false}}) {
    SCOPED_TRACE(c.failingWrite);
    cfg_->Put(settings::kRecentScheduleRetention, 1h);
    Span s = Guard(1, At(9), At(10));
    ASSERT_TRUE(scheduler_->AddScheduleSpan(s));
    Events();
    fs_.FailAt(Op::kWrite, c.failingWrite);
    auto r = scheduler_->ProcessScheduleSpans(At(12), {});
    fs_.Clear();
    EXPECT_EQ(r ? "" : r.error().Text().substr(0, c.error.size()), c.error);
    EXPECT_THAT(Events(), ElementsAre("schedule_processed"));
    EXPECT_THAT(scheduler_->ActiveSchedule(), IsEmpty());
    EXPECT_EQ(StoredKeys().size(), c.recordLeft ? 1u : 0u);
    if (c.recordLeft) {
      ASSERT_TRUE(domain_->Delete("schedule_spans", s.key()));
    }
  }
}

TEST_F(SchedulerTest, ScheduleCutsAtWholeUtcSeconds) {
  std::vector<Span> spans{Guard(1, At(10, 59, 59), At(11, 30)),
                          Guard(2, At(10, 0, 0, 400'000'000), At(11)), Guard(3, At(11), At(12))};
  for (Span& s : spans) ASSERT_TRUE(scheduler_->AddScheduleSpan(s));
  auto hour = scheduler_->Schedule(At(10), At(11));
  ASSERT_TRUE(hour);
  EXPECT_THAT(IDs(*hour), ElementsAre(spans[1].SpanID, spans[0].SpanID));
  auto late = scheduler_->Schedule(At(10, 0, 0, 900'000'000), At(11, 0, 0, 900'000'000));
  EXPECT_THAT(IDs(*late), ElementsAre(spans[1].SpanID, spans[0].SpanID));
  auto open = scheduler_->Schedule(At(10, 30).In(Zone::Fixed(3600)), Time());
  EXPECT_THAT(IDs(*open), ElementsAre(spans[0].SpanID, spans[2].SpanID));
  EXPECT_THAT(*scheduler_->Schedule(At(11), At(10)), IsEmpty());
}

// A restart holds what a processing would keep: the spans that end after the retention's cut-off,
// however long ago they began, and the active ones still waiting for their revert.
TEST_F(SchedulerTest, RestartReloadsRecentSpansAndEveryAction) {
  Span old = Guard(1, At(12).Add(-50h), At(12).Add(-49h)),
       recent = Guard(2, At(12).Add(-47h), At(13)), running = Guard(3, At(12).Add(-49h), At(13)),
       waiting = Guard(4, At(12).Add(-50h), At(12).Add(-49h));
  for (Span* s : {&old, &recent, &running, &waiting}) ASSERT_TRUE(scheduler_->AddScheduleSpan(*s));
  ASSERT_TRUE(scheduler_->ProcessScheduleSpans(At(12).Add(-49h - 30min), {4}));
  ASSERT_TRUE(scheduler_->SetScheduleSpanRevertTo(waiting.SpanID,
                                                  devicemanager::NewBinaryStateValue(true)));
  ASSERT_TRUE(scheduler_->ProcessScheduleSpans(At(12), {1, 2, 3, 4}));
  ASSERT_THAT(Statuses(scheduler_->ActiveSchedule()),
              ElementsAre(waiting.SpanID + "=active", running.SpanID + "=active",
                          recent.SpanID + "=active"));
  ASSERT_TRUE(scheduler_->EnsureBalancingActions(
      "max_guard", {NewBalancingAction(7, "", 10, devicemanager::PhaseMode("NL1"))}));
  BalancingAction legacy = NewBalancingAction(8, "", 16, {});
  legacy.ID = "legacy";
  legacy.CreatedAt = At(1);
  ASSERT_TRUE(domain_->Set("balancing_actions", legacy.key(), legacy));

  Open();
  EXPECT_THAT(IDs(scheduler_->ActiveSchedule()),
              ElementsAre(waiting.SpanID, running.SpanID, recent.SpanID));
  EXPECT_EQ(scheduler_->EffectiveScheduleSpan(4)->RevertTo,
            devicemanager::NewBinaryStateValue(true));
  auto actions = scheduler_->ActiveBalancingActions();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].ID, "legacy");  // key order: the older creation time first
  EXPECT_EQ(actions[0].Source, "balance_guard");
  EXPECT_EQ(actions[1].Source, "max_guard");
  BalancingAction stored;
  ASSERT_TRUE(*domain_->Get("balancing_actions", legacy.key(), stored));
  EXPECT_EQ(stored.Source, "balance_guard");
}

TEST_F(SchedulerTest, ExtensionThatMovesTheStartLeavesOneRecord) {
  Span held = NewSpan(1, At(11), At(13), "", "", SpanTypeKeepScaledDown, "", false);
  ASSERT_TRUE(scheduler_->EnsureScheduleSpans(TierBalance, "balance_guard", {held}, true));
  const std::string id = scheduler_->ActiveSchedule().at(0).SpanID;
  Span wider = held;
  wider.From = At(10);
  wider.To = At(14);
  ASSERT_TRUE(scheduler_->EnsureScheduleSpans(TierBalance, "balance_guard", {wider}, true));
  EXPECT_THAT(StoredKeys(), ElementsAre("2024-03-05T10:00:00Z_" + id));

  Open();
  auto reloaded = scheduler_->ActiveSchedule();
  ASSERT_EQ(reloaded.size(), 1u);
  EXPECT_EQ(reloaded[0].SpanID, id);
  EXPECT_EQ(reloaded[0].From, At(10));
}

class CapturingSink final : public base::log::Sink {
 public:
  void Write(const base::log::Entry& e) override {
    std::lock_guard lock(mu_);
    entries_.push_back(e);
  }
  std::vector<base::log::Entry> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<base::log::Entry> entries_;
};

TEST_F(SchedulerTest, DamagedRecordIsSkippedAtStartAndReportedByQueries) {
  Span good = Guard(1, At(11), At(13));
  ASSERT_TRUE(scheduler_->AddScheduleSpan(good));
  ASSERT_TRUE(domain_->Set("schedule_spans", "2024-03-05T11:30:00Z_bad", std::string("garbage")));
  ASSERT_TRUE(domain_->Set("balancing_actions", "2024-03-05T11:30:00Z_bad", 42));

  auto sink = std::make_shared<CapturingSink>();
  auto previous = base::log::GetSink();
  base::log::SetSink(sink);
  Open();
  base::log::SetSink(previous);
  EXPECT_THAT(IDs(scheduler_->ActiveSchedule()), ElementsAre(good.SpanID));
  EXPECT_THAT(scheduler_->ActiveBalancingActions(), IsEmpty());
  auto logged = sink->Entries();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, base::log::Level::kError);
  EXPECT_THAT(logged[0].message, HasSubstr("schedule_spans:2024-03-05T11:30:00Z_bad"));
  EXPECT_THAT(logged[1].message, HasSubstr("balancing_actions:2024-03-05T11:30:00Z_bad"));

  auto query = scheduler_->Schedule(At(11), Time());
  ASSERT_FALSE(query);
  EXPECT_THAT(query.error().Text(),
              StartsWith("scheduler: failed to get schedule span 2024-03-05T11:30:00Z_bad: "));
}

TEST_F(SchedulerTest, ClosedStoreFailsQueriesAndStart) {
  ASSERT_TRUE(db_->Stop());
  auto from = scheduler_->Schedule(
      Time::Date(2024, 3, 5, 10, 0, 0, 500'000'000, *Zone::Load("Europe/Oslo")), Time());
  ASSERT_FALSE(from);
  EXPECT_THAT(from.error().Text(),
              StartsWith("scheduler: failed to get schedule span keys from 2024-03-05 10:00:00.5 "
                         "+0100 CET: database: failed to get the keys for bucket "));
  auto to = scheduler_->Schedule(At(10), At(11));
  EXPECT_THAT(to.error().Text(),
              StartsWith("scheduler: failed to get schedule span keys to 2024-03-05 10:00:00 +0000 "
                         "UTC: "));
  auto restarted = NewScheduler(cfg_, db_, bus_, nullptr, *clock_);
  ASSERT_FALSE(restarted);
  EXPECT_THAT(restarted.error().Text(),
              StartsWith("scheduler: failed to initialize: scheduler: failed to get recent "
                         "schedule spans: scheduler: failed to get schedule span keys from "));
}

TEST_F(SchedulerTest, BalancingActionsValidateThenPersist) {
  auto bad = scheduler_->EnsureBalancingActions(
      "balance_guard", {NewBalancingAction(7, "", 16, {}), NewBalancingAction(8, "", 0, {})});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "scheduler: invalid balancing action: scheduler: limit amperage must be > 0");
  auto empty = scheduler_->EnsureBalancingActions("", {NewBalancingAction(7, "", 16, {})});
  EXPECT_EQ(empty.error().Text(),
            "scheduler: failed to set source for balancing actions: source cannot be empty");
  EXPECT_THAT(scheduler_->ActiveBalancingActions(), IsEmpty());

  ASSERT_TRUE(scheduler_->EnsureBalancingActions(
      "balance_guard", {NewBalancingAction(7, "", 16, {}), NewBalancingAction(8, "", 16, {})}));
  ASSERT_TRUE(scheduler_->EnsureBalancingActions("max_guard", {NewBalancingAction(7, "", 10, {})}));
  EXPECT_EQ(domain_->Keys("balancing_actions")->size(), 3u);

  ASSERT_TRUE(scheduler_->CleanUpBalancingActions("max_guard", {}));
  auto held = scheduler_->ActiveBalancingActions();
  EXPECT_EQ(held.FilterSource("balance_guard").size(), 2u);
  EXPECT_TRUE(held.FilterSource("max_guard").empty());
  EXPECT_EQ(domain_->Keys("balancing_actions")->size(), 2u);

  (void)Events();
  ASSERT_TRUE(scheduler_->ProcessBalancingActions({8}));
  EXPECT_EQ(scheduler_->ActiveBalancingActions().size(), 1u);
  EXPECT_EQ(domain_->Keys("balancing_actions")->size(), 1u);
  EXPECT_THAT(Events(), IsEmpty());

  // The change stands in memory and is announced, so the guard cycle acts on it at once; the
  // failed save is the log's.
  base::log::CapturingSink log;
  fs_.FailAt(Op::kWrite, 1);
  ASSERT_TRUE(scheduler_->EnsureBalancingActions("max_guard", {NewBalancingAction(8, "", 6, {})}));
  EXPECT_TRUE(log.Has("scheduler: failed to persist balancing actions", base::log::Level::kError));
  EXPECT_EQ(scheduler_->ActiveBalancingActions().size(), 2u);
  EXPECT_THAT(Events(), ElementsAre("schedule_update"));
}

// Each announcement names the devices whose effective span or merged action it changed, so that
// the guard cycle passes those alone: not a device whose merge stands as it was, nor one whose
// span is only pending until the cycle's processing brings it in.
TEST_F(SchedulerTest, AnAnnouncementNamesTheDevicesWhoseControlItChanged) {
  const auto named = [&] {
    std::vector<std::vector<std::int64_t>> out;
    while (auto e = events_->TryPop()) {
      auto update = e->PayloadAs<ScheduleUpdate>();
      EXPECT_EQ(e->Class(), "schedule_update");
      out.push_back(update ? update->DeviceIDs : std::vector<std::int64_t>{-1});
    }
    return out;
  };
  using Named = std::vector<std::vector<std::int64_t>>;
  const auto action = [](std::int64_t device, std::int64_t current) {
    return NewBalancingAction(device, "", current, {});
  };
  ASSERT_TRUE(scheduler_->EnsureBalancingActions("balance_guard", {action(7, 10)}));
  EXPECT_EQ(named(), (Named{{7}}));
  ASSERT_TRUE(scheduler_->EnsureBalancingActions("max_guard", {action(8, 16)}));
  ASSERT_TRUE(scheduler_->EnsureBalancingActions("balance_guard", {action(7, 10), action(9, 12)}));
  EXPECT_EQ(named(), (Named{{8}, {9}})) << "7's action stands as it was";
  ASSERT_TRUE(scheduler_->EnsureBalancingActions("price_guard", {action(8, 20)}));
  EXPECT_EQ(named(), Named{}) << "8 keeps the lower current of the max guard: no announcement";
  ASSERT_TRUE(scheduler_->WithdrawBalancingActions("max_guard", {8}));
  ASSERT_TRUE(scheduler_->CleanUpBalancingActions("balance_guard", {9}));
  EXPECT_EQ(named(), (Named{{8}, {7}}));

  Span later = Guard(5, At(12, 30), At(13));
  ASSERT_TRUE(scheduler_->AddScheduleSpan(later));
  EXPECT_EQ(named(), (Named{{}})) << "pending";
  auto advanced = scheduler_->ProcessScheduleSpans(At(12, 30), {5, 7, 8, 9});
  ASSERT_TRUE(advanced);
  EXPECT_THAT(*advanced, ElementsAre(5));
  (void)Events();
  ASSERT_TRUE(scheduler_->EnsureScheduleSpans(TierGuardianship, "max_guard",
                                              {Guard(5, At(12, 30), At(13, 30))}, true));
  EXPECT_EQ(named(), (Named{{5}})) << "its end moved";
  ASSERT_TRUE(scheduler_->ExpireScheduleSpan(later.SpanID, true, false));
  EXPECT_EQ(named(), (Named{{5}}));
  auto withdrawn = scheduler_->ProcessBalancingActions({9});
  ASSERT_TRUE(withdrawn);
  EXPECT_THAT(*withdrawn, ElementsAre(8));
}

// The bus drops an announcement for a full queue; the devices it named wait in the scheduler for
// the cycle that any other announcement sets off.
TEST_F(SchedulerTest, TheDevicesOfADroppedAnnouncementAreTakenWithTheNext) {
  auto full = bus_->Subscribe("full", 1, {brackenfold::event::WaitForClass("schedule_update")});
  ASSERT_TRUE(
      scheduler_->EnsureBalancingActions("balance_guard", {NewBalancingAction(7, "", 10, {})}));
  ASSERT_TRUE(scheduler_->EnsureBalancingActions("max_guard", {NewBalancingAction(8, "", 16, {})}));
  auto queued = full->TryPop();
  ASSERT_TRUE(queued);
  EXPECT_FALSE(full->TryPop()) << "8's announcement was dropped";
  EXPECT_THAT(scheduler_->TakeChanged(), ElementsAre(7, 8));
  EXPECT_THAT(scheduler_->TakeChanged(), IsEmpty());
  ASSERT_TRUE(scheduler_->EnsureBalancingActions("max_guard", {NewBalancingAction(8, "", 16, {})}));
  EXPECT_THAT(scheduler_->TakeChanged(), IsEmpty()) << "a restated wish changes nothing";
}

// A guard's change is announced and read while its save still waits on the disk, and the saves
// end up with what was announced, in the order of the changes.
TEST_F(SchedulerTest, BalancingActionsAreAnnouncedBeforeTheirSave) {
  std::shared_ptr<Scheduler> s = OpenWithWriter();
  ASSERT_TRUE(s);
  base::file::testing::HeldSync held(fs_);

  ASSERT_TRUE(s->EnsureBalancingActions("balance_guard", {NewBalancingAction(7, "", 10, {})}));
  EXPECT_THAT(Events(), ElementsAre("schedule_update"));
  held.WaitHeld();
  ASSERT_TRUE(s->EnsureBalancingActions(
      "balance_guard", {NewBalancingAction(7, "", 8, {}), NewBalancingAction(8, "", 16, {})}));
  ASSERT_TRUE(s->EnsureBalancingActions("max_guard", {NewBalancingAction(8, "", 6, {})}));
  ASSERT_TRUE(s->WithdrawBalancingActions("balance_guard", {8}));
  const BalancingActions announced = s->ActiveBalancingActions();
  EXPECT_EQ(announced.size(), 2u);
  EXPECT_THAT(Events(), ElementsAre("schedule_update", "schedule_update", "schedule_update"));

  // What a charger had before is on the disk when it returns, after every change before it.
  std::thread keep(
      [&] { EXPECT_TRUE(s->KeepChargerBefore(NewBalancingAction(7, RestoreSource, 16, {}))); });
  held.Release();
  keep.join();
  Open();
  auto saved = scheduler_->ActiveBalancingActions();
  const auto fields = [](const BalancingActions& list) {
    std::vector<std::tuple<std::string, std::string, std::int64_t, std::int64_t>> out;
    for (const BalancingAction& a : list)
      out.emplace_back(a.ID, a.Source, a.DeviceID, a.TargetOfferedCurrent);
    std::ranges::sort(out);
    return out;
  };
  EXPECT_EQ(fields(saved), fields(announced));
  EXPECT_EQ(domain_->Keys("charger_give_backs")->size(), 1u);
}

// While the disk stalls, the guards' decisions leave only each record's last state waiting: after
// hundreds of them the disk gets the held save, the first action's deletion, the last action's
// save and the give-back, and holds what was announced; an action withdrawn before its save
// reached the disk costs no write.
TEST_F(SchedulerTest, BalancingActionsWaitingOnTheDiskKeepOnlyTheirLastState) {
  std::shared_ptr<Scheduler> s = OpenWithWriter();
  ASSERT_TRUE(s);
  base::file::testing::HeldSync held(fs_);

  ASSERT_TRUE(s->EnsureBalancingActions("balance_guard", {NewBalancingAction(7, "", 10, {})}));
  held.WaitHeld();
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(
        s->EnsureBalancingActions("balance_guard", {NewBalancingAction(7, "", 8 + i % 2, {})}));
    ASSERT_TRUE(s->EnsureBalancingActions("max_guard", {NewBalancingAction(8, "", 6, {})}));
    ASSERT_TRUE(s->EnsureBalancingActions("max_guard", {}));
  }
  const BalancingActions announced = s->ActiveBalancingActions();
  ASSERT_EQ(announced.size(), 1u);
  const int syncs = fs_.Count(Op::kSync);  // the held one is counted once it goes on

  std::thread keep(
      [&] { EXPECT_TRUE(s->KeepChargerBefore(NewBalancingAction(7, RestoreSource, 16, {}))); });
  held.Release();
  keep.join();
  EXPECT_EQ(fs_.Count(Op::kSync) - syncs, 4);
  Open();
  const BalancingActions saved = scheduler_->ActiveBalancingActions();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved.front().ID, announced.front().ID);
  EXPECT_EQ(saved.front().TargetOfferedCurrent, 9);
}

// Every change of the held actions wakes the guard cycle; a repeated wish does not.
TEST_F(SchedulerTest, BalancingActionChangesAreAnnounced) {
  const devicemanager::PhaseMode one("NL1"), three("NL1L2L3");
  struct Case {
    const char* name;
    std::function<base::Result<void>()> op;
    bool announced;
  };
  auto ensure = [this](std::string source, BalancingActions actions) {
    return [this, source, actions] { return scheduler_->EnsureBalancingActions(source, actions); };
  };
  auto cleanUp = [this](std::string source, std::vector<std::int64_t> ids) {
    return [this, source, ids] { return scheduler_->CleanUpBalancingActions(source, ids); };
  };
  const std::vector<Case> cases{
      {"added", ensure("balance_guard", {NewBalancingAction(7, "", 16, three)}), true},
      {"the same wish", ensure("balance_guard", {NewBalancingAction(7, "", 16, three)}), false},
      {"limit changed", ensure("balance_guard", {NewBalancingAction(7, "", 10, three)}), true},
      {"phase mode changed", ensure("balance_guard", {NewBalancingAction(7, "", 10, one)}), true},
      {"another source's", ensure("max_guard", {NewBalancingAction(8, "", 6, {})}), true},
      {"clean-up keeping every device", cleanUp("max_guard", {8}), false},
      {"clean-up of an unknown source", cleanUp("price_guard", {}), false},
      {"clean-up withdrawing", cleanUp("max_guard", {}), true},
      {"withdrawn by an empty wish", ensure("balance_guard", {}), true},
      {"nothing left to withdraw", ensure("balance_guard", {}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.op());
    EXPECT_EQ(Events(), c.announced ? std::vector<std::string>{"schedule_update"}
                                    : std::vector<std::string>{});
  }
  EXPECT_THAT(scheduler_->ActiveBalancingActions(), IsEmpty());
}

// A charger is given back only what a guard took: what it had before a guard's first command
// (kept across a restart), its supported maximum on all its phases where it never reported them;
// a charger no guard changed gets nothing. The restore is an action like the guards', merged under
// theirs, saved, so a restart carries it out, and withdrawn once the charger has what it asks for.
// Withdrawing a guard's action alone gives nothing back.
TEST_F(SchedulerTest, AChargerIsGivenBackWhatItHadBeforeAGuardChangedItAcrossARestart) {
  const devicemanager::PhaseMode one("NL1"), three("NL1L2L3");
  auto store = std::make_shared<devicemanager::testing::FakeStore>();
  auto charger = devicemanager::testing::NewTestLoadBalancingCapableCarCharger(7, *clock_);
  auto unreported = devicemanager::testing::NewTestLoadBalancingCapableCarCharger(9, *clock_);
  charger->recordOfferedCurrent(10, At(12));  // its user's choice
  charger->recordPhaseMode(one, At(12));
  store->SetDevices({charger, unreported});
  auto open = [&] {
    auto s = NewScheduler(cfg_, db_, bus_, store, *clock_);
    ASSERT_TRUE(s) << s.error().Text();
    scheduler_ = *s;
  };
  open();
  auto held = [&](std::string_view source) {
    return scheduler_->ActiveBalancingActions().FilterSource(source);
  };
  ASSERT_TRUE(
      scheduler_->EnsureBalancingActions("balance_guard", {NewBalancingAction(7, "", 6, one)}));
  ASSERT_TRUE(scheduler_->GiveBackChargers({7}));
  EXPECT_THAT(scheduler_->ActiveBalancingActions(), IsEmpty()) << "no guard changed it";

  // A guard's command cuts it to 6 A; only the first state kept counts, across a restart.
  ASSERT_TRUE(scheduler_->KeepChargerBefore(NewBalancingAction(7, "", 10, one)));
  ASSERT_TRUE(scheduler_->KeepChargerBefore(NewBalancingAction(7, "", 6, three)));
  charger->recordOfferedCurrent(6, At(12, 1));
  open();
  ASSERT_TRUE(
      scheduler_->EnsureBalancingActions("balance_guard", {NewBalancingAction(7, "", 6, one)}));
  ASSERT_TRUE(scheduler_->EnsureBalancingActions("max_guard", {NewBalancingAction(7, "", 8, {})}));
  ASSERT_TRUE(scheduler_->WithdrawBalancingActions("max_guard", {7}));
  EXPECT_TRUE(held("max_guard").empty());
  EXPECT_TRUE(held(RestoreSource).empty()) << "decided again, not given back";

  // The charger leaves the balance guard: the restore stays under the max guard's limit.
  ASSERT_TRUE(scheduler_->EnsureBalancingActions("max_guard", {NewBalancingAction(7, "", 8, {})}));
  (void)Events();
  ASSERT_TRUE(scheduler_->CleanUpBalancingActions("balance_guard", {}));
  EXPECT_THAT(Events(), ElementsAre("schedule_update"));
  ASSERT_EQ(held(RestoreSource).size(), 1u);
  auto merged = scheduler_->EffectiveBalancingAction(7);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->TargetOfferedCurrent, 8);
  EXPECT_EQ(merged->TargetOfferedCurrentSource, "max_guard");

  // Its session ends: every guard's action goes, the restore alone remains, across a restart.
  ASSERT_TRUE(scheduler_->GiveBackChargers({7}));
  EXPECT_THAT(Events(), ElementsAre("schedule_update"));
  open();
  EXPECT_EQ(scheduler_->ActiveBalancingActions().size(), 1u);
  auto restore = scheduler_->EffectiveBalancingAction(7);
  ASSERT_TRUE(restore);
  EXPECT_EQ(restore->TargetOfferedCurrent, 10) << "what it had";
  EXPECT_EQ(restore->TargetPhaseMode, one);
  EXPECT_EQ(restore->TargetOfferedCurrentSource, RestoreSource);
  EXPECT_EQ(restore->TargetPhaseModeSource, RestoreSource);

  ASSERT_TRUE(scheduler_->ProcessBalancingActions({7, 9}));
  EXPECT_TRUE(scheduler_->EffectiveBalancingAction(7)) << "not there yet";
  charger->recordOfferedCurrent(10, At(12, 2));
  ASSERT_TRUE(scheduler_->ProcessBalancingActions({7, 9}));
  EXPECT_FALSE(scheduler_->EffectiveBalancingAction(7));
  EXPECT_THAT(StoreFixture::StoredKeys("balancing_actions"), IsEmpty());
  EXPECT_THAT(StoreFixture::StoredKeys("charger_give_backs"), IsEmpty());

  // A charger that never reported its current or phases: unknown, short of nothing, until it
  // reports the guard's cut; then its supported maximum on all its phases.
  ASSERT_TRUE(scheduler_->KeepChargerBefore(NewBalancingAction(9, "", 0, {})));
  ASSERT_TRUE(scheduler_->GiveBackChargers({9}));
  EXPECT_THAT(scheduler_->ActiveBalancingActions(), IsEmpty());
  ASSERT_TRUE(scheduler_->KeepChargerBefore(NewBalancingAction(9, "", 0, {})));
  unreported->recordOfferedCurrent(6, At(12, 3));
  ASSERT_TRUE(scheduler_->GiveBackChargers({9}));
  restore = scheduler_->EffectiveBalancingAction(9);
  ASSERT_TRUE(restore);
  EXPECT_EQ(restore->TargetOfferedCurrent, 32) << "the supported maximum";
  EXPECT_EQ(restore->TargetPhaseMode, three);

  // A device that is no such charger is given nothing.
  ASSERT_TRUE(scheduler_->KeepChargerBefore(NewBalancingAction(8, "", 6, one)));
  ASSERT_TRUE(scheduler_->GiveBackChargers({8}));
  EXPECT_EQ(scheduler_->ActiveBalancingActions().size(), 1u);
}

TEST_F(SchedulerTest, ConcurrencyReadersAndWriters) {
  constexpr int kWriters = 3, kRounds = 40;
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        Span s = Guard(100 + w, At(12).Add(std::chrono::minutes(i)),
                       At(12).Add(std::chrono::minutes(i + 1)));
        EXPECT_TRUE(scheduler_->AddScheduleSpan(s));
        EXPECT_TRUE(scheduler_->EnsureBalancingActions(
            "source" + std::to_string(w), {NewBalancingAction(100 + w, "", 6 + i % 3, {})}));
        if (i % 10 == 0) {
          EXPECT_TRUE(scheduler_->SetScheduleSpanRevertTo(s.SpanID, {}));
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      EXPECT_TRUE(
          scheduler_->ProcessScheduleSpans(At(12).Add(std::chrono::minutes(i)), {100, 101, 102}));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds * 2; ++i) {
      auto spans = scheduler_->ActiveSchedule();
      for (std::size_t k = 1; k < spans.size(); ++k) {
        EXPECT_FALSE(spans[k].From < spans[k - 1].From);
      }
      scheduler_->EffectiveScheduleSpan(100);
      scheduler_->ActiveBalancingActions();
      EXPECT_TRUE(scheduler_->Schedule(At(0), Time()));
    }
  });
  threads.clear();
  EXPECT_EQ(scheduler_->ActiveSchedule().size(), static_cast<std::size_t>(kWriters * kRounds));
  EXPECT_EQ(scheduler_->ActiveBalancingActions().size(), static_cast<std::size_t>(kWriters));
}

}  // namespace
}  // namespace loadwarden::schedule
