/*
 * Exercises the operation logger from call to disk: a log handed in gets its result and finish
 * time, enters a recent list, is announced on the event bus and is stored under a key made from
 * its start second and an ID. Tests reopen the logger over the same database to see what a restart
 * reads back, and move the clock and the settings to shift the recent window. Plain tests cover
 * the log records alone: their JSON, filters and search for the last success. The last tests hold
 * or slow the disk's sync to pin down which calls may wait on it; there a held sync must be
 * released before the thread stuck in it is joined.
 */
#include "internal/schedule/operation_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <semaphore>
#include <thread>

#include "base/clock.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/random.h"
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
using ::testing::IsEmpty;
using ::testing::StartsWith;

Span SpanOf(std::string id, std::int64_t device = 7) {
  Span s = NewSpan(device, At(9), At(11), TierGuardianship, "", SpanTypeKeepScaledDown, "max_guard",
                   true);
  // The ID is set by hand because it ends up in the record's key: with a start at 10:00:00 and the
  // ID "s1" the key is 2024-03-05T10:00:00Z_s1, which the tests spell out.
  s.SpanID = std::move(id);
  return s;
}

// Fills in the current action's ID, which a load balancing log takes as its action_id; a phase log
// takes the other ID, so PhaseAction sets that one instead.
EffectiveBalancingAction CurrentAction(std::string id) {
  EffectiveBalancingAction a;
  a.OfferedCurrentActionID = std::move(id);
  a.DeviceID = 7;
  return a;
}

EffectiveBalancingAction PhaseAction(std::string id) {
  EffectiveBalancingAction a;
  a.PhaseModeActionID = std::move(id);
  a.DeviceID = 7;
  return a;
}

class OperationLoggerTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    Open();
  }

  // Replaces the logger with a new one over the same database, settings, bus and clock, which is
  // how the tests play a restart: what the new logger knows it has read from the store. An ASSERT
  // that fails here leaves this method, not the test that called it.
  void Open() {
    auto l = NewOperationLogger(cfg_, db_, bus_, *clock_);
    ASSERT_TRUE(l) << l.error().Text();
    logger_ = *l;
  }

  // Whether `count` logs are in `bucket` within `bound`, which only a loaded machine comes near.
  bool StoredWithin(std::chrono::seconds bound, std::string_view bucket, std::size_t count) {
    // Measured on the real steady clock, not on the test's `clock_`, because the wait is for a
    // real thread to reach the disk and `clock_` moves only when a test sets it.
    const auto until = std::chrono::steady_clock::now() + bound;
    while (StoredKeys(bucket).size() < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // Makes a scaling log starting at `t`, which may lie in the past or future of `clock_`, so that
  // a test can place logs on either side of a window or range without moving the clock.
  static ScalingLog ScalingAt(const Time& t, std::string span = "s1") {
    ScalingLog l = NewScalingLog(OperationTypeScalingDown, SpanOf(std::move(span)), 1500, 4000, t);
    l.StartedAt = t;
    return l;
  }

  std::shared_ptr<OperationLogger> logger_;
};

// Follows one log through the recent list, the event and the stored record, then logs the same
// span again within the second to show where the list and the store differ.
TEST_F(OperationLoggerTest, LogsKeepStoreAndAnnounceACopy) {
  EXPECT_EQ(NewScalingLog(OperationTypeScalingUp, SpanOf("s1"), 0, 0, clock_->Now()).StartedAt,
            At(12));
  ScalingLog log = ScalingAt(At(10, 0, 0, 500'000'000));
  // The finish time comes from the logger's clock at the call, not from the log, so the clock is
  // set first: a start at 10:00:00.5 and a finish at 10:00:02.
  clock_->Set(At(10, 0, 2));
  ASSERT_TRUE(logger_->LogScaling(log, OperationResultSuccess));

  auto recent = logger_->RecentScalingLogs();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].FinishedAt, At(10, 0, 2));
  EXPECT_EQ(recent[0].Result, OperationResultSuccess);
  EXPECT_EQ(recent[0].SpanID, "s1");
  EXPECT_EQ(recent[0].Tier, TierGuardianship);
  EXPECT_EQ(recent[0].Source, "max_guard");
  EXPECT_EQ(recent[0].DeviceID, 7);

  auto e = events_->TryPop();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Class(), "scaling_operation");
  ASSERT_TRUE(e->PayloadAs<ScalingLog>());
  EXPECT_EQ(*e->PayloadAs<ScalingLog>(), recent[0]);
  // The key drops the fraction of the start, 10:00:00.5 becoming 10:00:00Z, while the JSON below
  // keeps it as 10:00:00.5Z.
  EXPECT_THAT(StoredKeys("scaling_logs"), ElementsAre("2024-03-05T10:00:00Z_s1"));
  EXPECT_EQ(*base::json::Write(recent[0]),
            R"({"started_at":"2024-03-05T10:00:00.5Z","finished_at":"2024-03-05T10:00:02Z",)"
            R"("span_id":"s1","device_id":7,"tier":"guardianship","type":"scaling_down",)"
            R"("source":"max_guard","result":"success","power":1500,"meter_power":4000})");

  // A second log of the span in the same second takes the same record.
  ASSERT_TRUE(logger_->LogScaling(ScalingAt(At(10, 0, 0, 900'000'000)), OperationResultFailure));
  // The recent list holds both logs, but the starts 10:00:00.5 and 10:00:00.9 give one key, so the
  // store holds one record, that of the later call with its failure.
  EXPECT_EQ(logger_->RecentScalingLogs().size(), 2u);
  auto stored = logger_->ScalingLogs(At(10), Time());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].Result, OperationResultFailure);
}

// Range ends are compared with keys, which hold whole seconds, so a fraction in either end is cut
// off. The start is inclusive, the end exclusive, and a zero end leaves the range open.
TEST_F(OperationLoggerTest, RangesCutAtWholeSeconds) {
  for (const auto& [t, id] : std::vector<std::pair<Time, std::string>>{
           {At(10, 0, 0, 500'000'000), "a"}, {At(10, 30), "b"}, {At(11), "c"}}) {
    ASSERT_TRUE(logger_->LogScaling(ScalingAt(t, id), OperationResultSuccess));
  }
  // Reduces a query to its span IDs in the order returned. A failed query gives an empty list too,
  // so an IsEmpty check alone does not tell a failure from an empty range.
  auto ids = [](const base::Result<ScalingLogs>& logs) {
    std::vector<std::string> out;
    if (logs)
      for (const auto& l : *logs) out.push_back(l.SpanID);
    return out;
  };
  // The start 10:00:00.9 is cut to 10:00:00, so "a", logged at 10:00:00.5, is still found.
  EXPECT_THAT(ids(logger_->ScalingLogs(At(10, 0, 0, 900'000'000), Time())),
              ElementsAre("a", "b", "c"));
  // The end 10:00:00.9 is cut to 10:00:00 as well and is exclusive, which leaves "a" out although
  // it started before the end given.
  EXPECT_THAT(ids(logger_->ScalingLogs(At(9), At(10, 0, 0, 900'000'000))), IsEmpty());
  // "c" starts at 11:00 exactly, the exclusive end, and stays out.
  EXPECT_THAT(ids(logger_->ScalingLogs(At(10), At(11))), ElementsAre("a", "b"));
  EXPECT_THAT(ids(logger_->ScalingLogs(At(11, 0, 1), Time())), IsEmpty());
}

// The clock stands at 12:00, so under the default window a log 25 hours old is outside the recent
// list and one 23 hours old is inside.
TEST_F(OperationLoggerTest, RecentWindowAndReload) {
  ASSERT_TRUE(logger_->LogScaling(ScalingAt(At(12).Add(-25h), "stale"), OperationResultSuccess));
  EXPECT_THAT(logger_->RecentScalingLogs(), IsEmpty());  // stored and announced only
  EXPECT_EQ(StoredKeys("scaling_logs").size(), 1u);
  ASSERT_TRUE(logger_->LogScaling(ScalingAt(At(12).Add(-23h), "old"), OperationResultSuccess));
  ASSERT_TRUE(logger_->LogScaling(ScalingAt(At(12), "new"), OperationResultSuccess));
  EXPECT_EQ(logger_->RecentScalingLogs().size(), 2u);

  // The window is read at each call and cuts both lists.
  ASSERT_TRUE(logger_->LogBalancing(
      NewLoadBalancingLog(CurrentAction("a1"), {}, {}, 6, 10, "x", clock_->Now()),
      OperationResultSuccess));
  cfg_->Put(settings::kRecentLogRetention, 1h);
  // With one hour of window at 12:00 the cut falls at 11:00: "old", from 13:00 the day before,
  // leaves the list, and "new" at 12:00 and "newest" at 12:30 remain.
  ASSERT_TRUE(logger_->LogScaling(ScalingAt(At(12, 30), "newest"), OperationResultSuccess));
  auto recent = logger_->RecentScalingLogs();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].SpanID, "new");
  EXPECT_EQ(logger_->RecentBalancingLogs().size(), 1u);

  // At 13:00 the window starts at 12:00 sharp. The logs of 12:00 sit right on that edge and are
  // loaded, so the edge belongs to the window.
  clock_->Set(At(13));
  Open();
  EXPECT_EQ(logger_->RecentScalingLogs().size(), 2u);  // 12:00 and 12:30
  EXPECT_EQ(logger_->RecentBalancingLogs().size(), 1u);
}

// The latest successful start by type answers as the recent window does, through logging, a cut
// of the window (the only success of a type leaving it) and a reload.
TEST_F(OperationLoggerTest, LastSuccessfulBalancingsFollowTheWindow) {
  auto log = [](Time t, std::int32_t device, std::string source, BalancingOperationType type) {
    BalancingLog l;
    // A fresh ID for each log keeps those that start at the same time apart; several here start at
    // 11:00.
    l.ActionID = base::NewUUID();
    l.StartedAt = t;
    l.DeviceID = device;
    l.Source = std::move(source);
    l.Type = std::move(type);
    return l;
  };
  struct Logged {
    BalancingLog log;
    OperationResult result;
  };
  // Each entry guards against one wrong answer: the failure at 11:00 must not replace the success
  // at 10:00, nor may the success at 9:00 just because it is logged later. The logs of another
  // source and another device must stay out of the answer for device 7 and balance_guard.
  for (const Logged& l : {
           Logged{log(At(10), 7, "balance_guard", "balancing_up"), "success"},
           Logged{log(At(11), 7, "balance_guard", "balancing_up"), "failure"},
           Logged{log(At(9), 7, "balance_guard", "balancing_up"), "success"},  // logged late
           Logged{log(At(11), 7, "balance_guard", "balancing_down"), "success"},
           Logged{log(At(11), 7, "max_guard", "balancing_down"), "success"},
           Logged{log(At(11), 8, "balance_guard", "balancing_down"), "success"},
           Logged{log(At(12).Add(-3h), 7, "balance_guard", "switching_phases"), "success"},
       })
    ASSERT_TRUE(logger_->LogBalancing(l.log, l.result));

  // Checks two routes to one answer: a scan of the recent logs for each type, and the map the
  // logger gives directly. A type missing from `want` must come back as a zero time from the scan
  // and be absent from the map.
  auto expectAsWindow = [&](std::map<BalancingOperationType, Time> want) {
    const auto recent = logger_->RecentBalancingLogs();
    for (const auto& type : {"balancing_up", "balancing_down", "switching_phases"}) {
      SCOPED_TRACE(type);
      Time at = recent.LastSuccessfulOperationAt(7, "balance_guard", {type});
      EXPECT_EQ(at, want.contains(type) ? want[type] : Time());
    }
    EXPECT_EQ(logger_->LastSuccessfulBalancings(7, "balance_guard"), want);
  };
  expectAsWindow({{"balancing_up", At(10)},
                  {"balancing_down", At(11)},
                  {"switching_phases", At(12).Add(-3h)}});
  EXPECT_EQ(logger_->LastSuccessfulBalancings(8, "balance_guard"),
            (std::map<BalancingOperationType, Time>{{"balancing_down", At(11)}}));
  EXPECT_THAT(logger_->LastSuccessfulBalancings(7, "price_guard"), IsEmpty());

  // Two hours of window at 12:00 put the cut at 10:00. The success of balancing_up at 10:00 is on
  // the edge and stays; that of switching_phases at 9:00 goes, and its type must vanish from the
  // map.
  cfg_->Put(settings::kRecentLogRetention, 2h);
  // Any log call applies the new window, so a scaling log is enough to cut the balancing logs
  // without adding one to them.
  ASSERT_TRUE(logger_->LogScaling(ScalingAt(At(12)), OperationResultSuccess));
  expectAsWindow({{"balancing_up", At(10)}, {"balancing_down", At(11)}});

  // The new logger rebuilds the answer from the stored records, which still include the failure at
  // 11:00 and the successes at 9:00; none of these may show.
  Open();
  expectAsWindow({{"balancing_up", At(10)}, {"balancing_down", At(11)}});
}

// The retention is set before each log and the record looked up 400 hours later: with 336 hours it
// is gone, while with zero or a negative value it stays for good.
TEST_F(OperationLoggerTest, RetentionZeroOrLessNeverExpires) {
  struct Case {
    base::Duration retention;
    bool kept;
  };
  for (const auto& c : {Case{0s, true}, Case{-1s, true}, Case{336h, false}}) {
    SCOPED_TRACE(c.retention.count());
    cfg_->Put(settings::kLogRetention, c.retention);
    std::string id = "r" + std::to_string(c.retention.count());
    ASSERT_TRUE(logger_->LogScaling(ScalingAt(At(12), id), OperationResultSuccess));
    // The database expires records by its own clock. Moving that one alone leaves `clock_` at
    // 12:00, so the key looked up below stays the same in each case.
    dbClock_->Advance(400h);
    ScalingLog stored;
    auto found = domain_->Get("scaling_logs", "2024-03-05T12:00:00Z_" + id, stored);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, c.kept);
  }
}

TEST_F(OperationLoggerTest, FailedStoreStillKeepsAndAnnounces) {
  // Makes the next write fail, which is the store of the log below. The call must report the
  // error, yet the log has to be in the recent list and on the bus all the same.
  fs_.FailAt(FaultyFileSystem::Op::kWrite, 1);
  auto r = logger_->LogBalancing(
      NewPhaseBalancingLog(PhaseAction("p1"), {}, {}, devicemanager::PhaseMode("NL1L2L3"),
                           devicemanager::PhaseMode("NL1"), "balance_guard", clock_->Now()),
      OperationResultFailure);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("operation logger: failed to save balancing log: "));
  EXPECT_THAT(r.error().Text(), HasSubstr("(injected)"));
  EXPECT_EQ(logger_->RecentBalancingLogs().size(), 1u);
  auto e = events_->TryPop();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Class(), "balancing_operation");
  EXPECT_THAT(StoredKeys("balancing_logs"), IsEmpty());

  // With the database stopped both readers fail, the range query and the loading of a new logger,
  // and each step adds its own prefix to the error, so the text shows the path taken.
  ASSERT_TRUE(db_->Stop());
  auto query = logger_->BalancingLogs(At(0), At(13));
  ASSERT_FALSE(query);
  EXPECT_THAT(query.error().Text(),
              StartsWith("operation logger: failed to get balancing log keys: operation logger: "
                         "failed to get log keys: database: "));
  auto reopened = NewOperationLogger(cfg_, db_, bus_, *clock_);
  ASSERT_FALSE(reopened);
  EXPECT_THAT(reopened.error().Text(),
              StartsWith("operation logger: failed to initialize: operation logger: failed to "
                         "get scaling logs: operation logger: failed to get scaling log keys: "));
}

// A record that cannot be decoded must not keep the logger from starting, so loading passes over
// it and takes the good one. A range query over the same records fails as a whole instead of
// returning a part as if it were complete.
TEST_F(OperationLoggerTest, DamagedRecordIsSkippedAtStartOnly) {
  ASSERT_TRUE(logger_->LogScaling(ScalingAt(At(11)), OperationResultSuccess));
  ASSERT_TRUE(domain_->Set("scaling_logs", "2024-03-05T11:30:00Z_bad", std::string("garbage")));
  Open();
  EXPECT_EQ(logger_->RecentScalingLogs().size(), 1u);
  auto query = logger_->ScalingLogs(At(11), Time());
  ASSERT_FALSE(query);
  EXPECT_THAT(query.error().Text(), StartsWith("operation logger: failed to get scaling log: "));
}

TEST(BalancingLogRecords, KindsCarryTheirOwnFields) {
  const Time now = At(10);
  // Both action IDs are set, "p1" for the phase mode and "c1" for the current, so that the JSON
  // below shows which one each kind of log picks.
  EffectiveBalancingAction action{
      "p1", "c1", At(9), 7, 10, "max_guard", devicemanager::PhaseMode("NL1"), "balance_guard"};
  // Offered and target current are equal here, 10 and 10, and that counts as balancing up; only a
  // target below the offered current, as 16 to 10 below, is balancing down.
  auto up = NewLoadBalancingLog(action, PhaseCurrents{{"i1", 9.5}}, std::nullopt, 10, 10,
                                "max_guard", now);
  EXPECT_EQ(up.Type, BalancingOperationTypeBalancingUp);
  EXPECT_EQ(NewLoadBalancingLog(action, {}, {}, 16, 10, "max_guard", now).Type,
            BalancingOperationTypeBalancingDown);
  EXPECT_EQ(*base::json::Write(up),
            R"({"action_id":"c1","source":"max_guard","started_at":"2024-03-05T10:00:00Z",)"
            R"("finished_at":"0001-01-01T00:00:00Z","device_id":7,"type":"balancing_up",)"
            R"("result":"","device_currents":{"i1":9.5},"meter_currents":null,)"
            R"("offered_current":10,"target_offered_current":10,)"
            R"("target_offered_current_source":"max_guard"})");
  // Absent currents and empty currents are different things: nullopt is written as null and an
  // empty PhaseCurrents as {}. The log must equal itself after a round trip through JSON.
  auto phase = NewPhaseBalancingLog(action, std::nullopt, PhaseCurrents{},
                                    devicemanager::PhaseMode("NL1L2L3"),
                                    devicemanager::PhaseMode("NL1"), "balance_guard", now);
  EXPECT_EQ(*base::json::Write(phase),
            R"({"action_id":"p1","source":"balance_guard","started_at":"2024-03-05T10:00:00Z",)"
            R"("finished_at":"0001-01-01T00:00:00Z","device_id":7,"type":"switching_phases",)"
            R"("result":"","device_currents":null,"meter_currents":{},"phase_mode":"NL1L2L3",)"
            R"("target_phase_mode":"NL1","target_phase_mode_source":"balance_guard"})");
  EXPECT_EQ(*base::json::Read<BalancingLog>(*base::json::Write(phase)), phase);
}

TEST(BalancingLogRecords, LastSuccessfulOperationAt) {
  auto log = [](Time t, std::int32_t device, std::string source, BalancingOperationType type,
                OperationResult result) {
    BalancingLog l;
    l.StartedAt = t;
    l.DeviceID = device;
    l.Source = std::move(source);
    l.Type = std::move(type);
    l.Result = std::move(result);
    return l;
  };
  const BalancingLogs logs{
      log(At(10), 7, "balance_guard", "balancing_up", "success"),
      log(At(13), 7, "balance_guard", "balancing_up", "failure"),
      log(At(12), 7, "max_guard", "balancing_up", "success"),
      log(At(12), 8, "balance_guard", "balancing_up", "success"),
      log(At(12), 7, "balance_guard", "switching_phases", "success"),
      log(At(11), 7, "balance_guard", "balancing_down", "success"),
  };
  // The answer is the latest success over all types asked for: 10:00 for up and 11:00 for down
  // give 11:00. The later entries drop out for their result, source, device or type.
  EXPECT_EQ(logs.LastSuccessfulOperationAt(7, "balance_guard", {"balancing_up", "balancing_down"}),
            At(11));
  EXPECT_EQ(logs.LastSuccessfulOperationAt(7, "balance_guard", {"switching_phases"}), At(12));
  // Nothing found is a zero time and not an error, so callers have to test for it before they
  // count from it.
  EXPECT_TRUE(logs.LastSuccessfulOperationAt(9, "balance_guard", {"balancing_up"}).IsZero());
  EXPECT_TRUE(BalancingLogs{}.LastSuccessfulOperationAt(7, "x", {"balancing_up"}).IsZero());
  EXPECT_EQ(logs.Filter({[](const BalancingLog& l) { return l.DeviceID == 8; }}).size(), 1u);
}

TEST(ScalingLogRecords, Filters) {
  ScalingLog l;
  l.Tier = TierOptimization;
  l.Type = OperationTypeReverting;
  l.Source = "price_guard";
  l.Result = OperationResultSuccess;
  // No filters at all let a log through. Several filters must all match, while within one filter's
  // list a single matching value is enough, as the two tiers below show.
  EXPECT_TRUE(l.Filter());
  EXPECT_TRUE(l.Filter({FilterScalingLogByTiers({TierGuardianship, TierOptimization}),
                        FilterScalingLogByTypes({OperationTypeReverting}),
                        FilterScalingLogBySources({"price_guard"}),
                        FilterScalingLogByResult(OperationResultSuccess)}));
  EXPECT_FALSE(l.Filter({FilterScalingLogByResult(OperationResultFailure)}));
  EXPECT_FALSE(l.Filter({FilterScalingLogBySources({"max_guard"})}));
  const ScalingLogs both{l, l};
  EXPECT_THAT(both.Filter({FilterScalingLogByTypes({OperationTypeScalingUp})}), IsEmpty());
  EXPECT_EQ(both.Filter({FilterScalingLogByTypes({OperationTypeReverting})}).size(), 2u);
}

TEST_F(OperationLoggerTest, ConcurrencyLoggersAndReaders) {
  // This test pops no events, so the fixture's subscription is ended before 180 logs are
  // announced.
  bus_->Unsubscribe("test");
  constexpr int kThreads = 3, kLogs = 30;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLogs; ++i) {
        // The thread and turn numbers make each ID unique. The clock stands still, so the IDs
        // alone keep the 90 scaling logs from sharing a key and overwriting one another.
        ScalingLog l =
            NewScalingLog(OperationTypeScalingUp, SpanOf(fmt::format("s{}-{}", t, i), 100 + t), 1,
                          2, clock_->Now());
        EXPECT_TRUE(logger_->LogScaling(l, OperationResultSuccess));
        EXPECT_TRUE(
            logger_->LogBalancing(NewLoadBalancingLog(CurrentAction(fmt::format("a{}-{}", t, i)),
                                                      {}, {}, 6, 10, "x", clock_->Now()),
                                  OperationResultSuccess));
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kLogs; ++i) {
      logger_->RecentScalingLogs();
      logger_->RecentBalancingLogs().LastSuccessfulOperationAt(0, "x", {"balancing_up"});
      logger_->LastSuccessfulBalancings(7, "x");
      EXPECT_TRUE(logger_->ScalingLogs(At(0), Time()));
      EXPECT_TRUE(logger_->BalancingLogs(At(0), At(13)));
    }
  });
  // Destroying the jthreads joins them, so the counts below are read after the last log call has
  // returned.
  threads.clear();
  EXPECT_EQ(logger_->RecentScalingLogs().size(), static_cast<std::size_t>(kThreads * kLogs));
  EXPECT_EQ(logger_->ScalingLogs(At(0), Time())->size(),
            static_cast<std::size_t>(kThreads * kLogs));
}

// A log is kept and announced while its store waits on the disk, so that a guard reading the logs
// does not wait; the logs are stored, in order, by the time their calls return.
TEST_F(OperationLoggerTest, ReadersDoNotWaitOnTheStore) {
  // Declared before the threads, so that they are joined first when the test ends; the release
  // below has to come before those joins, or they would wait for ever.
  base::file::testing::HeldSync held(fs_);

  std::jthread executor([&] {
    EXPECT_TRUE(logger_->LogBalancing(
        NewLoadBalancingLog(CurrentAction("a1"), {}, {}, 16, 8, "balance_guard", clock_->Now()),
        OperationResultSuccess));
  });
  // Returns once the store has reached its sync and is stuck there. What the readers see from here
  // to the release therefore cannot depend on the store having finished.
  held.WaitHeld();
  const auto recent = logger_->RecentBalancingLogs();
  EXPECT_EQ(recent.size(), 1u);
  for (const BalancingLog& l : recent)
    EXPECT_EQ(logger_->LastSuccessfulBalancings(7, l.Source).size(), 1u);
  EXPECT_THAT(Events(), ElementsAre("balancing_operation"));
  std::jthread next(
      [&] { EXPECT_TRUE(logger_->LogScaling(ScalingAt(At(12), "s2"), OperationResultSuccess)); });
  held.Release();
  executor.join();
  next.join();
  EXPECT_EQ(StoredKeys("balancing_logs").size(), 1u);
  EXPECT_EQ(StoredKeys("scaling_logs").size(), 1u);
}

// With a writer thread a log's call returns while its store waits on the disk, so that the
// executor's next command to the device does not wait on the sync; the logs reach the disk in
// order all the same, and a failed store is logged.
TEST_F(OperationLoggerTest, WithAWriterTheCallsReturnBeforeTheirStores) {
  const auto env = base::NewSystemEnvironment();
  auto made = NewOperationLogger(cfg_, db_, bus_, *clock_, env.get());
  ASSERT_TRUE(made) << made.error().Text();
  // Moved out of the result and not copied, so that `logger` is the last owner and the reset below
  // really ends the logger and its writer.
  std::shared_ptr<OperationLogger> logger = *std::move(made);
  base::file::testing::HeldSync held(fs_);

  std::binary_semaphore returned{0};
  std::jthread executor([&] {
    EXPECT_TRUE(logger->LogBalancing(
        NewLoadBalancingLog(CurrentAction("a1"), {}, {}, 16, 8, "balance_guard", clock_->Now()),
        OperationResultSuccess));
    EXPECT_TRUE(logger->LogScaling(ScalingAt(At(12), "s2"), OperationResultSuccess));
    returned.release();
  });
  held.WaitHeld();
  // The sync is still held here, so the semaphore can be released only if both calls came back
  // without waiting for it. The limit turns a hang into a failed check.
  EXPECT_TRUE(returned.try_acquire_for(30s)) << "a log's call waited on the disk";
  EXPECT_EQ(logger->RecentScalingLogs().size(), 1u);
  held.Release();
  executor.join();
  // The writer has both by now: the stop's drain is bounded in time, which a loaded machine may
  // spend elsewhere.
  ASSERT_TRUE(StoredWithin(30s, "scaling_logs", 1));
  logger.reset();
  EXPECT_EQ(StoredKeys("balancing_logs").size(), 1u);
  EXPECT_EQ(StoredKeys("scaling_logs").size(), 1u);

  made = NewOperationLogger(cfg_, db_, bus_, *clock_, env.get());
  ASSERT_TRUE(made) << made.error().Text();
  logger = *std::move(made);
  base::log::CapturingSink log;
  fs_.FailAt(FaultyFileSystem::Op::kWrite, 1);
  // The call succeeds although its store will fail, because the writer meets the error after the
  // call has returned; the log line is then the only sign of it.
  EXPECT_TRUE(logger->LogScaling(ScalingAt(At(12), "s3"), OperationResultSuccess));
  // Ending the logger waits for its writer, so the failed store has been tried and logged before
  // the checks. The one record left is "s2" from the first half.
  logger.reset();
  EXPECT_TRUE(log.Has("operation logger: failed to store a log", base::log::Level::kError));
  EXPECT_EQ(StoredKeys("scaling_logs").size(), 1u);
}

// A stop while the disk is slow ends within its bound however many logs wait: the writer looks at
// the stop between two stores, even of logs that it found waiting together, drains for as long as
// the stop allows and leaves the rest, which it reports. The disk's syncs take 620 ms of a time the
// test moves by hand.
TEST_F(OperationLoggerTest, AStopWhileTheDiskIsSlowEndsInTime) {
  constexpr auto kSync = 620ms;
  constexpr int kLogs = 50;
  base::SimulatedEnvironment sim(At(0), base::SimulatedEnvironment::Advancing::kByHand);
  std::atomic<base::SteadyTime> synced{};  // the end of the latest sync
  // Runs on the thread that syncs and puts it to sleep in simulated time, so a sync ends only when
  // this test moves the time on. `synced` is atomic because this thread reads it while the writer
  // sets it.
  fs_.BeforeSync([&] {
    sim.SleepFor(kSync, {});
    synced = sim.SteadyNow();
  });
  auto made = NewOperationLogger(cfg_, db_, bus_, *clock_, &sim);
  ASSERT_TRUE(made) << made.error().Text();
  std::shared_ptr<OperationLogger> logger = *std::move(made);
  for (int i = 0; i < kLogs; ++i)
    ASSERT_TRUE(
        logger->LogScaling(ScalingAt(At(12), fmt::format("s{}", i)), OperationResultSuccess));

  sim.Advance(kSync);  // the first is stored, and the writer is in the next one's sync
  base::log::CapturingSink log;
  std::atomic<bool> stopping = false, stopped = false;
  // The reset blocks until the writer has ended, and the writer needs the time to move, so the
  // stop runs on a thread of its own while this one advances the time.
  std::jthread stopper([&] {
    stopping = true;
    logger.reset();
    stopped = true;
  });
  while (!stopping) std::this_thread::yield();
  // Taken after `stopping` is set, so that the time the stop takes is measured from about its
  // start. The loop below gives up after 50 syncs, 31 s of simulated time, so a writer that
  // ignores the stop cannot hang it.
  const base::SteadyTime from = sim.SteadyNow();
  while (!stopped && sim.SteadyNow() - from < kLogs * kSync) sim.Advance(kSync);
  stopper.join();
  // The hook refers to locals of this test, which go before the fixture's file system does, so it
  // is taken out first.
  fs_.BeforeSync({});

  // The drain's 1500 ms plus two syncs make 2740 ms. The margin allows for a store begun just
  // before the drain's end and for time moved on before the logger has noted the stop.
  EXPECT_LE(synced.load() - from, 1500ms + 2 * kSync);
  const std::size_t stored = StoredKeys("scaling_logs").size();
  // No more than four whole syncs of 620 ms fit in 2740 ms, so most of the 50 logs must be left
  // over and reported in the warning.
  EXPECT_LT(stored, static_cast<std::size_t>(kLogs));
  EXPECT_TRUE(
      log.Has("operation logger: logs left unstored at the stop", base::log::Level::kWarning));
}

}  // namespace
}  // namespace loadwarden::schedule
