#include "internal/balanceguard/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "brackenfold/database/database.h"
#include "brackenfold/database/testing/temp_dir.h"
#include "internal/balanceguard/detector.h"
#include "internal/balanceguard/testing/fake_config_service.h"
#include "internal/charger/testing/fake_detector.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_store.h"
#include "internal/schedule/testing/fake_operation_logger.h"
#include "internal/schedule/testing/fake_scheduler.h"
#include "internal/timeseries/testing/influxd.h"

namespace loadwarden::balanceguard {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
namespace dm = devicemanager;
namespace dmt = devicemanager::testing;
namespace database = brackenfold::database;

const auto* const kInfluxd =
    ::testing::AddGlobalTestEnvironment(new timeseries::testing::InfluxdEnvironment);

// A whole second of the real time: the guards' database keeps eight weeks only.
base::Time RealNow() { return base::Time::Unix(base::SystemClock::Instance().Now().Unix()); }

// One household: a main meter (id 1) and a charging three-phase charger (id 7) offered 16 A and
// drawing 10 A per phase, its charging steady; balance guard controls it. Every clock of the
// cycle is one fake clock.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = timeseries::testing::InfluxdEnvironment::Server();
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->Reset());
    auto client = timeseries::NewHTTPClient(
        {.address = server_->Url(), .username = server_->User(), .password = server_->Password()});
    ASSERT_TRUE(client);
    repo_ = timeseries::NewLoadwardenRepository(*client);

    auto db = database::NewDatabase(dir_.path(), *dbEnv_);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    auto state = NewState(db_, *clock_);
    ASSERT_TRUE(state) << state.error().Text();
    state_ = *state;

    cfg_->Update([](auto& v) { v.controlledDevices = {7}; });
    cfg_->Put(settings::kFuseLimit, 25);
    charger_->recordState(dm::NewStateValue("charging"), now_);
    charger_->recordPhaseMode(charger::PhaseModeNL1L2L3, now_);
    charger_->recordOfferedCurrent(16, now_);
    for (const char* phase : {"i1", "i2", "i3"}) charger_->recordCurrent(10, now_, 24h, phase);
    detector_->SetDetections({{.deviceID = 7, .stableCharging = true}});
    MeterCurrents(12, now_);
    store_->SetDevices({meter_, charger_});
    manager_ = NewManager(cfg_, store_, scheduler_, logger_, state_, NewEngine(cfg_, *clock_),
                          detector_, repo_, *clock_);
  }

  void MeterCurrents(double amperes, base::Time at) {
    for (const char* phase : {"i1", "i2", "i3"}) meter_->recordCurrent(amperes, at, 24h, phase);
  }

  // The rows of a measurement in the guards' database, columns in InfluxDB's (alphabetical)
  // order after the time; empty when none was written.
  nlohmann::json Rows(const std::string& measurement) {
    auto got = server_->Query("SELECT * FROM autogen." + measurement, "loadwarden");
    if (!got) return nlohmann::json::array();  // the database was never created
    const auto& result = (*got)["results"][0];
    if (!result.contains("series")) return nlohmann::json::array();
    return result["series"][0]["values"];
  }

  database::testing::TempDir dir_;
  base::Time now_ = RealNow();
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(now_);
  const std::unique_ptr<base::Environment> dbEnv_ =
      base::NewSystemEnvironmentWithWallClock(*clock_);
  timeseries::testing::Influxd* server_ = nullptr;
  std::shared_ptr<timeseries::LoadwardenRepository> repo_;
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<State> state_;
  std::shared_ptr<testing::FakeConfigService> cfg_ = std::make_shared<testing::FakeConfigService>();
  std::shared_ptr<dm::Meter> meter_ = dmt::NewTestMeter(1, *clock_);
  std::shared_ptr<dm::LoadBalancingCapableCarCharger> charger_ =
      dmt::NewTestLoadBalancingCapableCarCharger(7, *clock_);
  std::shared_ptr<dmt::FakeStore> store_ = std::make_shared<dmt::FakeStore>();
  std::shared_ptr<schedule::testing::FakeScheduler> scheduler_ =
      std::make_shared<schedule::testing::FakeScheduler>(*clock_);
  std::shared_ptr<schedule::testing::FakeOperationLogger> logger_ =
      std::make_shared<schedule::testing::FakeOperationLogger>(*clock_);
  std::shared_ptr<charger::testing::FakeDetector> detector_ =
      std::make_shared<charger::testing::FakeDetector>();
  std::shared_ptr<Manager> manager_;
};

const std::vector<std::string> kApplied{"EnsureBalancingActions", "EnsureScheduleSpans"};

// An action answers the household it was decided for. A charger that stops or starts charging
// loses its action, and the return of the broker connection withdraws every action and holds the
// cycles until the main meter reports again; neither gives the charger anything back.
TEST_F(ManagerTest, AnActionIsWithdrawnOnceTheHouseholdItAnsweredIsGone) {
  auto renewal = std::make_shared<std::stop_source>();
  auto manager = NewManager(cfg_, store_, scheduler_, logger_, state_, NewEngine(cfg_, *clock_),
                            detector_, repo_, *clock_, [renewal] { return renewal->get_token(); });
  auto held = [&] { return scheduler_->ActiveBalancingActions().size(); };
  ASSERT_TRUE(manager->Guard(true));
  ASSERT_EQ(held(), 1u);
  ASSERT_TRUE(manager->ChargingChanged(7));
  EXPECT_EQ(held(), 1u) << "still charging";
  ASSERT_TRUE(manager->ChargingChanged(1));  // not a controlled charger

  struct Step {
    const char* state;
    std::size_t held;
  };
  for (const Step& step : {Step{"finished", 0}, Step{"charging", 0}}) {
    SCOPED_TRACE(step.state);
    clock_->Advance(1s);
    charger_->recordState(dm::NewStateValue(step.state), clock_->Now());
    ASSERT_TRUE(manager->ChargingChanged(7));
    EXPECT_EQ(held(), step.held);
  }
  ASSERT_TRUE(manager->Guard(true));
  ASSERT_EQ(held(), 1u);

  clock_->Advance(1s);
  renewal->request_stop();  // on the transport's thread in the service
  EXPECT_EQ(held(), 0u);
  *renewal = std::stop_source();  // the token of the next renewal
  ASSERT_TRUE(manager->Guard(true));
  EXPECT_EQ(held(), 0u) << "no report since the connection came back";
  clock_->Advance(1s);
  MeterCurrents(12, clock_->Now());
  ASSERT_TRUE(manager->Guard(true));
  EXPECT_EQ(held(), 1u);
  // The next renewal is watched too.
  renewal->request_stop();
  EXPECT_EQ(held(), 0u);
  EXPECT_THAT(scheduler_->GivenBack(), IsEmpty());
}

TEST_F(ManagerTest, AppliesTheAdviceRecordsTheGuardianshipAndWritesOnePointPerRecommendation) {
  base::log::CapturingSink logs;
  cfg_->Put(settings::kReportInternals, true);
  ASSERT_TRUE(manager_->Guard(false));

  EXPECT_EQ(scheduler_->Calls(), kApplied);
  auto actions = scheduler_->EnsuredActions();
  ASSERT_THAT(actions, SizeIs(1));
  EXPECT_EQ(actions[0].source, "balance_guard");
  ASSERT_THAT(actions[0].actions, SizeIs(1));
  auto spans = scheduler_->EnsuredSpans();
  ASSERT_THAT(spans, SizeIs(1));
  EXPECT_EQ(spans[0].tier, schedule::TierBalance);
  EXPECT_EQ(spans[0].source, "balance_guard");
  EXPECT_THAT(spans[0].spans, IsEmpty());
  EXPECT_TRUE(spans[0].extend);
  EXPECT_EQ(state_->LastGuard(), now_);

  auto rows = Rows("balancing_recommendations");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  // time, device_id, expected_power, pause, source, target_current_limit, target_phase_mode
  EXPECT_EQ(rows[0][0], now_.Unix());
  EXPECT_EQ(rows[0][1], "7");
  EXPECT_EQ(rows[0][3], false);
  EXPECT_EQ(rows[0][4], "balance_guard");
  EXPECT_EQ(rows[0][2], charger::ExpectedPower(rows[0][5].get<std::int64_t>(),
                                               charger::PhaseMode(rows[0][6].get<std::string>())));
  EXPECT_EQ(Rows("balancing_decisions"), nlohmann::json::array());

  EXPECT_EQ(logs.Count("Balance guard data: {\n\t\"Household\": {"), 1);
  EXPECT_EQ(logs.Count("Balance guard recommendations: [\n\t{"), 1);
}

TEST_F(ManagerTest, NoDebugLinesWithoutReportInternals) {
  base::log::CapturingSink logs;
  ASSERT_TRUE(manager_->Guard(true));
  EXPECT_EQ(logs.Count("Balance guard"), 0);
}

TEST_F(ManagerTest, SkipsUntilTheGuardIntervalHasPassedUnlessForced) {
  ASSERT_TRUE(manager_->Guard(false));  // records now_
  ASSERT_THAT(scheduler_->Calls(), SizeIs(2));

  struct Step {
    base::Duration after;  // since the first cycle
    bool force;
    bool runs;
  } steps[] = {
      {1s, false, false},
      {1s, true, true},  // forced, and recorded anew at +1s
      {10s, false, false},
      {11s, false, false},  // exactly one interval after the forced one is still skipped...
      {12s, false, true},   // ...more than that runs
      {22s, false, false},
      {23s, false, true},
  };
  std::size_t calls = 2;
  for (const auto& s : steps) {
    clock_->Set(now_.Add(s.after));
    ASSERT_TRUE(manager_->Guard(s.force));
    if (s.runs) calls += 2;
    EXPECT_THAT(scheduler_->Calls(), SizeIs(calls))
        << "after " << s.after.count() << "ns force " << s.force;
  }
  EXPECT_EQ(state_->LastGuard(), now_.Add(23s));
}

TEST_F(ManagerTest, TheSkipRuleReadsTheGuardIntervalEveryCycle) {
  ASSERT_TRUE(manager_->Guard(false));
  clock_->Set(now_.Add(15s));
  cfg_->Put(settings::kGuardInterval, 20s);
  ASSERT_TRUE(manager_->Guard(false));
  EXPECT_THAT(scheduler_->Calls(), SizeIs(2));
}

TEST_F(ManagerTest, NothingToGuardWithdrawsEverythingWithoutAPointOrARecord) {
  struct Case {
    const char* name;
    dm::Devices devices;
    std::vector<std::int64_t> controlled;
  } cases[] = {
      {"no main meter", {charger_}, {7}},
      {"no controlled charger", {meter_, charger_}, {}},
      {"controlled id not a charger", {meter_, charger_}, {1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scheduler = std::make_shared<schedule::testing::FakeScheduler>(*clock_);
    auto manager = NewManager(cfg_, store_, scheduler, logger_, state_, NewEngine(cfg_, *clock_),
                              detector_, repo_, *clock_);
    store_->SetDevices(c.devices);
    cfg_->Update([&](auto& v) { v.controlledDevices = c.controlled; });
    const base::Time before = state_->LastGuard();
    clock_->Advance(1min);

    ASSERT_TRUE(manager->Guard(false));
    EXPECT_EQ(scheduler->Calls(), kApplied);
    EXPECT_EQ(
        scheduler->EnsuredActions(),
        (std::vector<schedule::testing::FakeScheduler::EnsureActionsCall>{{"balance_guard", {}}}));
    ASSERT_THAT(scheduler->EnsuredSpans(), SizeIs(1));
    EXPECT_THAT(scheduler->EnsuredSpans()[0].spans, IsEmpty());
    EXPECT_EQ(state_->LastGuard(), before);
  }
  EXPECT_EQ(Rows("balancing_recommendations"), nlohmann::json::array());
  EXPECT_EQ(Rows("balancing_decisions"), nlohmann::json::array());
}

TEST_F(ManagerTest, AHoldTouchesNothingAndWritesOneDecisionPoint) {
  detector_->SetDetections({{.deviceID = 7, .stableCharging = false}});
  ASSERT_TRUE(manager_->Guard(false));

  EXPECT_THAT(scheduler_->Calls(), IsEmpty());
  EXPECT_TRUE(state_->LastGuard().IsZero());
  EXPECT_EQ(Rows("balancing_decisions"),
            nlohmann::json::array({{now_.Unix(), "unstable_charging", "balance_guard"}}));
  EXPECT_EQ(Rows("balancing_recommendations"), nlohmann::json::array());

  // Held cycles record nothing, so the next tick is not skipped.
  clock_->Advance(1s);
  ASSERT_TRUE(manager_->Guard(false));
  EXPECT_THAT(Rows("balancing_decisions"), SizeIs(2));
}

TEST_F(ManagerTest, TooLittleHeadroomPausesTheChargerAtSevenAmperes) {
  // 24 A per phase against 0.9 × 20 A: with the charger's 10 A the rest of the house draws 14 A,
  // leaving 4 A, less than a charger can run on.
  cfg_->Put(settings::kFuseLimit, 20);
  MeterCurrents(24, now_);
  ASSERT_TRUE(manager_->Guard(true));

  auto actions = scheduler_->EnsuredActions();
  ASSERT_THAT(actions, SizeIs(1));
  EXPECT_THAT(actions[0].actions, IsEmpty());
  auto spans = scheduler_->EnsuredSpans();
  ASSERT_THAT(spans, SizeIs(1));
  ASSERT_THAT(spans[0].spans, SizeIs(1));
  const auto& span = spans[0].spans[0];
  EXPECT_EQ(span.DeviceID, 7);
  EXPECT_EQ(span.Tier, schedule::TierBalance);
  EXPECT_EQ(span.From, now_);
  EXPECT_EQ(span.To, now_.Add(10min));
  EXPECT_EQ(span.Status, schedule::SpanStatusPending);

  auto rows = Rows("balancing_recommendations");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0][3], true);
  EXPECT_EQ(rows[0][5], 7);
  const charger::PhaseMode mode(rows[0][6].get<std::string>());
  EXPECT_EQ(rows[0][2],
            7 * 230 * static_cast<std::int64_t>(charger::PhaseModeToPhases(mode).size()));
}

TEST_F(ManagerTest, AFailedRecordIsLoggedAndTheAdviceStillApplied) {
  base::log::CapturingSink logs;
  ASSERT_TRUE(db_->Stop());
  ASSERT_TRUE(manager_->Guard(true));
  EXPECT_EQ(scheduler_->Calls(), kApplied);
  EXPECT_TRUE(
      logs.Has("balance_guard: failed to record last guardianship", base::log::Level::kError));
  EXPECT_THAT(Rows("balancing_recommendations"), SizeIs(1));
}

TEST_F(ManagerTest, SchedulerRefusalsAreReturned) {
  scheduler_->FailNext("EnsureBalancingActions", base::Error("scheduler: boom"));
  auto r = manager_->Guard(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "balance_guard: failed to ensure balancing actions: scheduler: boom");
  EXPECT_THAT(scheduler_->EnsuredSpans(), IsEmpty());  // the pause spans stay as they were

  scheduler_->FailNext("EnsureScheduleSpans", base::Error("scheduler: boom"));
  r = manager_->Guard(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "balance_guard: failed to ensure schedule spans: scheduler: boom");
}

TEST_F(ManagerTest, APointWriteFailureIsLoggedAndTheCycleStands) {
  base::log::CapturingSink logs;
  auto client = timeseries::NewHTTPClient({.address = server_->Url(), .username = "nobody"});
  ASSERT_TRUE(client);
  auto manager = NewManager(cfg_, store_, scheduler_, logger_, state_, NewEngine(cfg_, *clock_),
                            detector_, timeseries::NewLoadwardenRepository(*client), *clock_);
  ASSERT_TRUE(manager->Guard(true));
  EXPECT_EQ(scheduler_->Calls(), kApplied);
  EXPECT_TRUE(logs.Has("balance_guard: failed to push timeseries data", base::log::Level::kError));
}

// A silent meter beside a charger that still reports would let the headroom grow with every amp
// the charger draws; the cycle holds instead, warning once per silence.
TEST_F(ManagerTest, StaleMeterCurrentsHoldTheCycle) {
  base::log::CapturingSink logs;
  const std::string warning = "balance_guard: main meter currents are stale, holding the cycle";
  clock_->Advance(61s);  // the meter last reported at now_
  ASSERT_TRUE(manager_->Guard(true));
  clock_->Advance(10s);
  ASSERT_TRUE(manager_->Guard(true));

  EXPECT_THAT(scheduler_->Calls(), IsEmpty());
  EXPECT_TRUE(state_->LastGuard().IsZero());
  EXPECT_EQ(logs.Count(warning), 1);
  EXPECT_EQ(Rows("balancing_decisions"),
            nlohmann::json::array({{now_.Unix() + 61, "stale_meter_currents", "balance_guard"},
                                   {now_.Unix() + 71, "stale_meter_currents", "balance_guard"}}));

  // One phase reporting again is a meter that speaks; exactly a minute old is still fresh.
  meter_->recordCurrent(12, clock_->Now().Add(-60s), 24h, "i2");
  ASSERT_TRUE(manager_->Guard(true));
  EXPECT_EQ(scheduler_->Calls(), kApplied);

  // A new silence warns anew.
  clock_->Advance(2min);
  ASSERT_TRUE(manager_->Guard(true));
  EXPECT_EQ(logs.Count(warning), 2);
  EXPECT_THAT(scheduler_->Calls(), SizeIs(2));
}

// A pause that lapsed while the meter is silent would restart the charger at its old current with
// nobody watching the fuse; meanwhile no action may raise it.
TEST_F(ManagerTest, ASilentMeterKeepsARunningPauseGoing) {
  cfg_->Put(settings::kFuseLimit, 20);
  MeterCurrents(24, now_);  // too little headroom: the charger is paused
  ASSERT_TRUE(manager_->Guard(true));
  // The loadwarden cycle advances the spans before it executes them.
  const auto runningPauses = [&] {
    EXPECT_TRUE(scheduler_->ProcessScheduleSpans(clock_->Now(), {7}));
    return scheduler_->ActiveSchedule().Filter(
        {schedule::FilterSpanByStatuses({schedule::SpanStatusActive})});
  };
  ASSERT_THAT(runningPauses(), SizeIs(1));

  // The meter falls silent; the guard task ticks every 30 s for 15 minutes.
  for (base::Duration t = 30s; t <= base::Duration(15min); t += 30s) {
    clock_->Set(now_.Add(t));
    ASSERT_TRUE(manager_->Guard(false));
    auto pauses = runningPauses();
    ASSERT_THAT(pauses, SizeIs(1)) << "after " << t.count() << "ns";
    EXPECT_EQ(pauses[0].From, now_);
    EXPECT_TRUE(pauses[0].To.After(clock_->Now())) << "after " << t.count() << "ns";
  }
  for (const auto& call : scheduler_->EnsuredActions()) EXPECT_THAT(call.actions, IsEmpty());
}

// The detector's finding reaches the cycle: a two-phase car on a charger that cannot switch
// phases is counted on both of its phases, so an overloaded L2 lowers it.
TEST_F(ManagerTest, ACarIsLimitedOnThePhasesTheDetectorSawItLoad) {
  struct Case {
    const char* name;
    double car[3];
    double meter[3];
    std::int64_t want;
  } cases[] = {
      {"a two-phase car with L2 above the fuse", {16, 16, 0.3}, {18, 30, 2}, 8},
      // 20.5 A of room on L1, and a raise keeps a whole ampere beyond its step.
      {"a one-phase car beside another load on L2", {16, 0.2, 0.3}, {18, 14, 2}, 19},
  };
  cfg_->Put(loadwarden::settings::kDisableChargerPhaseBalancing, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scheduler = std::make_shared<schedule::testing::FakeScheduler>(*clock_);
    auto detector = NewDetector(store_, *clock_);
    const char* phases[] = {"i1", "i2", "i3"};
    const base::Time start = clock_->Now().Add(1s);
    for (auto t : {0s, 45s, 90s}) {
      clock_->Set(start.Add(t));
      for (int i = 0; i < 3; ++i) charger_->recordCurrent(c.car[i], clock_->Now(), 24h, phases[i]);
      detector->Detect(7);
    }
    for (int i = 0; i < 3; ++i) meter_->recordCurrent(c.meter[i], clock_->Now(), 24h, phases[i]);
    auto manager = NewManager(cfg_, store_, scheduler, logger_, state_, NewEngine(cfg_, *clock_),
                              detector, repo_, *clock_);
    ASSERT_TRUE(manager->Guard(true));
    auto actions = scheduler->EnsuredActions();
    ASSERT_THAT(actions, SizeIs(1));
    ASSERT_THAT(actions[0].actions, SizeIs(1));
    EXPECT_EQ(actions[0].actions[0].TargetOfferedCurrent, c.want);
    EXPECT_EQ(actions[0].actions[0].TargetPhaseMode, charger::PhaseModeNL1L2L3);
  }
}

TEST_F(ManagerTest, MeterWithoutAnyCurrentHolds) {
  auto meter = dmt::NewTestMeter(2, *clock_);
  store_->SetDevices({meter, charger_});
  ASSERT_TRUE(manager_->Guard(true));
  EXPECT_THAT(scheduler_->Calls(), IsEmpty());
  EXPECT_THAT(Rows("balancing_decisions"), SizeIs(1));
}

TEST_F(ManagerTest, EligibleDevicesAreTheLoadBalancingCapableChargers) {
  auto other = dmt::NewTestLoadBalancingCapableCarCharger(9, *clock_);
  store_->SetDevices({meter_, charger_, dmt::NewTestCarCharger(8, *clock_), other,
                      dmt::NewTestWaterBoiler(5, *clock_)});
  auto eligible = manager_->GetEligibleDevices();
  EXPECT_EQ(eligible.ControllerIDs(),
            (std::vector<std::int64_t>{charger_->ControllerID(), other->ControllerID()}));
  EXPECT_EQ(manager_->EligibleDevicesCount(), 2u);
}

TEST_F(ManagerTest, OnlyTheFirstConfiguredChargerIsControlled) {
  auto other = dmt::NewTestLoadBalancingCapableCarCharger(9, *clock_);
  other->recordState(dm::NewStateValue("charging"), now_);
  store_->SetDevices({meter_, other, charger_});
  cfg_->Update([](auto& v) { v.controlledDevices = {7, 9}; });
  ASSERT_TRUE(manager_->Guard(true));
  auto actions = scheduler_->EnsuredActions();
  ASSERT_THAT(actions, SizeIs(1));
  ASSERT_THAT(actions[0].actions, SizeIs(1));
  EXPECT_EQ(actions[0].actions[0].DeviceID, 7);
}

TEST(State, RecordsTheLastGuardianshipAcrossARestart) {
  database::testing::TempDir dir;
  auto clock = std::make_shared<base::FakeClock>(base::Time::Unix(1'700'000'000));
  const auto dbEnv = base::NewSystemEnvironmentWithWallClock(*clock);
  {
    auto db = database::NewDatabase(dir.path(), *dbEnv);
    ASSERT_TRUE(db);
    auto state = NewState(*db, *clock);
    ASSERT_TRUE(state) << state.error().Text();
    EXPECT_TRUE((*state)->LastGuard().IsZero());
    ASSERT_TRUE((*state)->RecordGuard());
    EXPECT_EQ((*state)->LastGuard(), clock->Now());
    nlohmann::json stored;
    auto found = (*db)->Get("balance_guard:state", "state", stored);
    ASSERT_TRUE(found && *found);
    EXPECT_TRUE(stored.contains("last_guard")) << stored.dump();
    ASSERT_TRUE((*db)->Stop());
  }
  auto db = database::NewDatabase(dir.path(), *dbEnv);
  ASSERT_TRUE(db);
  auto state = NewState(*db, *clock);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->LastGuard(), base::Time::Unix(1'700'000'000));
}

// A guard that records twice a second writes the flash once a minute, and the stop stores the
// last time; the skip rule reads the time in memory all along.
TEST(State, StoresAtMostOnceAMinuteAndAtTheStop) {
  database::testing::TempDir dir;
  const base::Time start = base::Time::Unix(1'700'000'000);
  auto clock = std::make_shared<base::FakeClock>(start);
  const auto dbEnv = base::NewSystemEnvironmentWithWallClock(*clock);
  auto db = database::NewDatabase(dir.path(), *dbEnv);
  ASSERT_TRUE(db);
  auto state = NewState(*db, *clock);
  ASSERT_TRUE(state);
  auto stored = [&] {
    nlohmann::json record;
    auto found = (*db)->Get("balance_guard:state", "state", record);
    EXPECT_TRUE(found && *found);
    return base::json::Read<detail::StateModel>(record.dump()).value_or(detail::StateModel{});
  };
  struct Step {
    base::Duration at;  // after the start
    base::Duration storedAt;
  };
  for (const auto& [at, storedAt] : {Step{0s, 0s}, Step{500ms, 0s}, Step{59s, 0s}, Step{60s, 60s},
                                     Step{90s, 60s}, Step{30s, 30s}}) {
    SCOPED_TRACE(at.count());
    clock->Set(start.Add(at));
    ASSERT_TRUE((*state)->RecordGuard());
    EXPECT_EQ((*state)->LastGuard(), start.Add(at));
    EXPECT_EQ(stored().LastGuard, start.Add(storedAt));
  }
  clock->Set(start.Add(45s));
  ASSERT_TRUE((*state)->RecordGuard());
  EXPECT_EQ(stored().LastGuard, start.Add(30s));
  ASSERT_TRUE((*state)->Stop());
  EXPECT_EQ(stored().LastGuard, start.Add(45s));
  ASSERT_TRUE((*db)->Stop());
  auto reopened = database::NewDatabase(dir.path(), *dbEnv);
  ASSERT_TRUE(reopened);
  auto again = NewState(*reopened, *clock);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->LastGuard(), start.Add(45s));
  EXPECT_TRUE((*again)->Stop());  // nothing recorded: nothing to store
}

TEST(State, StoreFailures) {
  database::testing::TempDir dir;
  auto clock = std::make_shared<base::FakeClock>(base::Time::Unix(1'700'000'000));
  const auto dbEnv = base::NewSystemEnvironmentWithWallClock(*clock);
  auto db = database::NewDatabase(dir.path(), *dbEnv);
  ASSERT_TRUE(db);
  auto state = NewState(*db, *clock);
  ASSERT_TRUE(state);
  ASSERT_TRUE((*db)->Stop());

  auto r = (*state)->RecordGuard();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with(
      "state: failed to record guard: failed to save state in a database: "))
      << r.error().Text();
  // The time that could not be stored is tried again at once, and at the stop.
  EXPECT_FALSE((*state)->RecordGuard());
  auto stop = (*state)->Stop();
  ASSERT_FALSE(stop);
  EXPECT_TRUE(stop.error().Text().starts_with("state: failed to record guard: "))
      << stop.error().Text();

  auto again = NewState(*db, *clock);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Text().starts_with(
      "state: failed to initialize state: state: failed to initialize state: "))
      << again.error().Text();
}

}  // namespace
}  // namespace loadwarden::balanceguard
