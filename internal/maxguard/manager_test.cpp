#include "internal/maxguard/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "brackenfold/database/database.h"
#include "brackenfold/database/testing/temp_dir.h"
#include "internal/charger/testing/fake_detector.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_store.h"
#include "internal/maxguard/testing/fake_config_service.h"
#include "internal/schedule/testing/fake_operation_logger.h"
#include "internal/schedule/testing/fake_scheduler.h"
#include "internal/schedule/testing/times.h"
#include "internal/timeseries/testing/influxd.h"

namespace loadwarden::maxguard {
namespace {

using namespace std::chrono_literals;
using base::Time;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
namespace database = brackenfold::database;
namespace dmt = devicemanager::testing;
namespace notification = brackenfold::notification;

// Registered during static initialisation because GoogleTest has to know its environments before
// the tests start. GoogleTest owns the object from here on and deletes it, so nothing else may.
const auto* const kInfluxd =
    ::testing::AddGlobalTestEnvironment(new timeseries::testing::InfluxdEnvironment);

using schedule::testing::At;

// Each refresh succeeds without touching the device, so a cycle sees exactly the readings the test
// recorded.
struct Watcher final : devicemanager::Watcher {
  int powerRefreshes = 0;
  base::Result<void> RefreshAmperageMeasurements(devicemanager::Meter&) override { return {}; }
  base::Result<void> RefreshControllerState(devicemanager::Controller&) override { return {}; }
  base::Result<void> RefreshEnergyMeasurement(devicemanager::Meter&) override { return {}; }
  base::Result<void> RefreshPowerMeasurement(devicemanager::Meter&) override {
    ++powerRefreshes;
    return {};
  }
  base::Result<void> Watch(std::stop_token) override { return {}; }
};

// The engine's answers are the test's; it counts the cycles that reached it.
struct ScriptedEngine final : Engine {
  WaitDecision wait;
  BalanceDecision balance;
  // Mutable because the engine's interface is const. The tests take a rise of one as proof that a
  // cycle got past the skip rule, and no rise as proof that it was skipped or ended earlier.
  mutable int waits = 0;
  mutable Data last;  // what the last balance was given
  BalanceDecision Balance(const Data& data) const override {
    // A copy, so the test can read it after the cycle. It keeps the previous cycle's data when a
    // cycle ends without asking for a balance.
    last = data;
    return balance;
  }
  WaitDecision Wait(const Data&) const override {
    ++waits;
    return wait;
  }
};

// Both senders in one: the events sent in order, and the next send of each kind can fail.
struct Messages final : notification::Notification, notification::Timeline {
  std::vector<std::string> sent;
  // A flag stays in force until the test clears it. A failing send returns before anything is
  // added to `sent`, so the list holds successful sends only.
  bool failNotification = false, failTimeline = false;
  base::Result<void> Event(const notification::Event& e) override {
    if (failNotification) return base::Fail("mqtt: not connected");
    EXPECT_EQ(e.MessageContent, "");
    sent.push_back(e.EventName);
    return {};
  }
  base::Result<void> EventWithProps(const notification::Event& e, trelkit::Props) override {
    return Event(e);
  }
  base::Result<void> Message(std::string_view) override { return {}; }
  base::Result<void> Event(const notification::TimelineEvent& e) override {
    if (failTimeline) return base::Fail("mqtt: not connected");
    // The prefix tells the two senders apart in the one list, which is what lets a test check the
    // order between them.
    sent.push_back("timeline:" + e.EventName);
    return {};
  }
  base::Result<void> Message(const notification::TimelineMessage&) override { return {}; }
};

struct Repository final : timeseries::LoadwardenRepository {
  // One entry per call, not per point: the size counts the hand-offs, and a cycle that reaches the
  // engine is expected to make one.
  std::vector<std::vector<timeseries::Point>> writes;
  base::Result<void> Init() override { return {}; }
  base::Result<void> WriteDataPoints(const std::vector<timeseries::Point>& points) override {
    writes.push_back(points);
    return {};
  }
};

class ManagerTest : public ::testing::Test {
 protected:
  // The members' initialisers have run before this body, so the clock, store and settings exist
  // already. The default scene is a main meter with two controlled devices, 5 and 6, and an engine
  // whose charger balancing is not enough, so that cycles above the limit escalate unless a test
  // says otherwise.
  ManagerTest() {
    meter_ = dmt::NewTestMeter(1, *clock_);
    boiler_ = dmt::NewTestWaterBoiler(5, *clock_);
    heater_ = dmt::NewTestRoomThermostat(6, *clock_);
    store_->SetDevices({meter_, boiler_, heater_});
    settings_->Put(settings::kControlledDevices,
                   {boiler_->ControllerID(), heater_->ControllerID()});
    engine_->balance.enough = false;
    OpenAlert();
    Build();
  }

  // Opens the database in the same directory again and loads the alert from it, which is how a
  // test plays a restart. It returns void because the ASSERT macros need that and cannot stand in
  // the constructor. A manager built earlier keeps the alert it was given, so Build has to follow
  // before a cycle uses the new one.
  void OpenAlert() {
    alert_.reset();
    db_.reset();
    auto db = database::NewDatabase(dir_.path(), *dbEnv_);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    auto alert = NewAlertState(dir_.path(), db_);
    ASSERT_TRUE(alert) << alert.error().Text();
    alert_ = *alert;
  }

  // Makes a manager that remembers no earlier cycle, so its first one is not held back by the skip
  // rule. The one Messages object is passed as both the notification and the timeline sender.
  // Without an argument the points go to the recording repository.
  void Build(std::shared_ptr<timeseries::LoadwardenRepository> repository = nullptr) {
    manager_ =
        NewManager(settings_, store_, watcher_, scheduler_, alert_, engine_, messages_, messages_,
                   logger_, detector_, repository ? repository : repository_, *clock_);
  }

  // The meter has drawn `watts` since the start of the hour of `now`; the clock is at `now`.
  void Draw(double watts, Time now) {
    clock_->Set(now);
    // Integer division drops the minutes and seconds: 10:20:01 becomes 10:00:00. The reading one
    // second before the hour makes the power known from the hour's first moment, so 20000 W at
    // 10:10 stands for about 3.3 kWh used.
    const Time hour = Time::Unix(now.Unix() / 3600 * 3600);
    meter_->recordPower(watts, hour.Add(-1s), 24h);
    meter_->recordPower(watts, now, 24h);
  }

  // Cycles one guard interval and a bit apart, so that each passes the skip rule.
  base::Result<void> CycleAt(Time now, double watts) {
    Draw(watts, now);
    return manager_->ApplySchedule();
  }

  // Goes by the spans added to the scheduler, since the manager commands no device itself. The ids
  // come in the order of adding, one per span, so a device scaled down twice would show twice.
  std::vector<std::int64_t> ScaledDown() const {
    std::vector<std::int64_t> ids;
    for (const auto& s : scheduler_->AddedSpans()) ids.push_back(s.DeviceID);
    return ids;
  }

  // Has to stay the first member: the initialisers of the database environment, the scheduler and
  // the logger below refer to it. Members are destroyed in reverse order, so the fixture also lets
  // go of the manager before the clock, which must outlive it.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(At(10, 10));
  const std::unique_ptr<base::Environment> dbEnv_ =
      base::NewSystemEnvironmentWithWallClock(*clock_);
  // Declared before the database, so that the fixture releases the database and the alert before
  // the directory is destroyed.
  database::testing::TempDir dir_;
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<AlertState> alert_;
  std::shared_ptr<devicemanager::Meter> meter_;
  std::shared_ptr<devicemanager::Controller> boiler_, heater_;
  std::shared_ptr<testing::FakeConfigService> settings_ = [] {
    auto s = std::make_shared<testing::FakeConfigService>();
    // A day is far longer than the gaps between the cycles here, which keeps the age of a reading
    // out of the tests.
    s->Put(settings::kPowerRefreshInterval, 24h);
    return s;
  }();
  std::shared_ptr<dmt::FakeStore> store_ = std::make_shared<dmt::FakeStore>();
  std::shared_ptr<Watcher> watcher_ = std::make_shared<Watcher>();
  std::shared_ptr<schedule::testing::FakeScheduler> scheduler_ =
      std::make_shared<schedule::testing::FakeScheduler>(*clock_);
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
  std::shared_ptr<Messages> messages_ = std::make_shared<Messages>();
  std::shared_ptr<schedule::testing::FakeOperationLogger> logger_ =
      std::make_shared<schedule::testing::FakeOperationLogger>(*clock_);
  std::shared_ptr<charger::testing::FakeDetector> detector_ =
      std::make_shared<charger::testing::FakeDetector>();
  std::shared_ptr<Repository> repository_ = std::make_shared<Repository>();
  std::shared_ptr<Manager> manager_;
};

constexpr double kHigh = 20000;      // above the power limit, about half an hour left at 10:10
constexpr double kTooMuch = 100000;  // the hour's 15 kWh used up by 10:09

TEST_F(ManagerTest, SkipRuleLetsTheEngineDecideOncePerGuardIntervalAndAHalfSecond) {
  engine_->wait = {true, WaitReasonDevicesRecentlyBalanced};
  struct Step {
    base::Duration after;  // since the first cycle
    bool reachesEngine;
  };
  // The gap counts from the last cycle that reached the engine, and a skipped one does not restart
  // it. At 60 s the last such cycle is 60 s back although one was skipped at 30 s. At 90 s the gap
  // is exactly 30 s and still too short; 501 ms later it is 30.501 s and passes, only half a
  // second after a skipped cycle.
  for (const Step& s : {Step{0s, true}, Step{30s, false}, Step{60s, true}, Step{70s, false},
                        Step{90s, false}, Step{90s + 501ms, true}}) {
    SCOPED_TRACE(s.after.count());
    const int before = engine_->waits;
    ASSERT_TRUE(CycleAt(At(10, 10).Add(s.after), kHigh));
    EXPECT_EQ(engine_->waits - before, s.reachesEngine ? 1 : 0);
  }
  // One hand-off for each of the three cycles that reached the engine, although the engine's
  // answer was to wait each time.
  EXPECT_THAT(repository_->writes, SizeIs(3));
}

TEST_F(ManagerTest, ASkippedCycleStillExpiresTheAlertOfAnEarlierHour) {
  // Ten seconds before the hour ends. The second cycle follows 20 s later, too soon for the engine
  // but already in the next hour, so the alert must be dropped before the skip rule ends the
  // cycle. Otherwise the new hour would start with an alert that belongs to the old one.
  ASSERT_TRUE(CycleAt(At(10, 59, 50), kHigh));
  ASSERT_EQ(alert_->RaisedAt(), At(10, 59, 50));
  const int waits = engine_->waits;
  ASSERT_TRUE(CycleAt(At(11, 0, 10), kHigh));
  EXPECT_EQ(engine_->waits, waits) << "within the guard interval";
  EXPECT_TRUE(alert_->RaisedAt().IsZero());
}

TEST_F(ManagerTest, EscalationActsOnTimeLeftOrAfterTheTolerance) {
  Draw(kHigh, At(10, 10));
  auto status = manager_->EnergyStatus();
  ASSERT_TRUE(status);
  // Guards the fixture: with too little time left the guard acts at once and the tolerance is
  // never tried. Before any safety buffer, 20 kW uses 3.3 of the 15 kWh by 10:10, and the
  // remaining 11.7 kWh last about 35 minutes.
  ASSERT_GT(status->TimeLeft(), 20min) << "fixture: time left " << status->TimeLeft().count();

  // Time left above the minimal: the first cycle raises only, the first one past the tolerance
  // scales one device down, each later one a further device.
  ASSERT_TRUE(CycleAt(At(10, 10), kHigh));
  EXPECT_EQ(alert_->RaisedAt(), At(10, 10));
  EXPECT_THAT(ScaledDown(), IsEmpty());
  ASSERT_TRUE(CycleAt(At(10, 15), kHigh));
  EXPECT_THAT(ScaledDown(), IsEmpty());
  // Ten minutes and one second after the alert was raised, so just past the tolerance; the cycle
  // at 10:15 was only five minutes in. Later cycles are 61 s apart to pass the skip rule.
  ASSERT_TRUE(CycleAt(At(10, 20, 1), kHigh));
  ASSERT_THAT(ScaledDown(), SizeIs(1));
  // The span starts at the cycle's time, not at the alert's, and ends one scale-down period of ten
  // minutes later.
  const schedule::Span first = scheduler_->AddedSpans().at(0);
  EXPECT_EQ(first.From, At(10, 20, 1));
  EXPECT_EQ(first.To, At(10, 30, 1));
  EXPECT_EQ(first.Tier, schedule::TierGuardianship);
  EXPECT_EQ(first.Type, schedule::SpanTypeKeepScaledDown);
  EXPECT_EQ(first.Source, "max_guard");
  EXPECT_TRUE(first.Revert);
  ASSERT_TRUE(CycleAt(At(10, 21, 2), kHigh));
  EXPECT_THAT(ScaledDown(), SizeIs(2));
  EXPECT_THAT(messages_->sent, IsEmpty());

  // Nothing left to scale down: the imminent notification, once.
  ASSERT_TRUE(CycleAt(At(10, 22, 3), kHigh));
  // Both controlled devices are held by now. The cycle at 10:22:03 tells the user and stamps the
  // alert, and this one finds the stamp and sends nothing, which is why the exact match below sees
  // each message once.
  ASSERT_TRUE(CycleAt(At(10, 23, 4), kHigh));
  EXPECT_THAT(messages_->sent,
              ElementsAre("energy_imminent_limit", "timeline:energy_threshold_imminent_limit"));
  EXPECT_EQ(alert_->ImminentAt(), At(10, 22, 3));
}

TEST_F(ManagerTest, EscalationActsAtOnceWhenTimeIsShort) {
  // Two hours is more than can be left in the cases that use it, where about 35 minutes remain at
  // 10:10. The time therefore always counts as short and the first cycle acts without waiting for
  // the tolerance.
  settings_->Put(settings::kMinimalTimeLeft, 2h);
  ASSERT_TRUE(CycleAt(At(10, 10), kHigh));
  EXPECT_THAT(ScaledDown(), SizeIs(1));
}

// Zero is a value like any other: what the routes accept and report is what the guard does.
TEST_F(ManagerTest, ZeroDurationsAreAppliedAsTheyAre) {
  settings_->Put(settings::kTolerancePeriod, 0s);
  settings_->Put(settings::kScaleDownPeriod, 0s);
  settings_->Put(settings::kGuardInterval, 0s);
  // The alert is raised in this very cycle, so no time has passed since then, and none is not more
  // than a tolerance of zero. One second later it is.
  ASSERT_TRUE(CycleAt(At(10, 10), kHigh));
  EXPECT_THAT(ScaledDown(), IsEmpty()) << "raised only";
  // Past a tolerance of nothing, and half a second on (the skip rule with no interval).
  ASSERT_TRUE(CycleAt(At(10, 10, 1), kHigh));
  ASSERT_THAT(ScaledDown(), SizeIs(1));
  const schedule::Span span = scheduler_->AddedSpans().at(0);
  EXPECT_EQ(span.From, At(10, 10, 1));
  EXPECT_EQ(span.To, At(10, 10, 1)) << "a scale-down of no length";
}

TEST_F(ManagerTest, PowerWithinTheLimitClearsTheAlertUnlessTheEnergyIsAlreadyUsedUp) {
  engine_->balance.enough = true;
  // Raised five minutes before the cycle and in the same hour, so that the change of hour cannot
  // be what clears it.
  ASSERT_TRUE(alert_->RaiseAlert(At(10, 5)));
  ASSERT_TRUE(CycleAt(At(10, 10), kTooMuch));  // power far above the limit: kept
  EXPECT_FALSE(alert_->RaisedAt().IsZero());
  ASSERT_TRUE(CycleAt(At(10, 11), 100));
  EXPECT_TRUE(alert_->RaisedAt().IsZero());
}

TEST_F(ManagerTest, AFailedSendIsTriedAgainByTheNextEscalation) {
  // A tolerance of a day cannot run out within the test, which leaves the time left as the only
  // reason to act.
  settings_->Put(settings::kTolerancePeriod, 24h);
  // TimeLeft is 0 once the energy is used up: act anyway.
  settings_->Put(settings::kMinimalTimeLeft, 1ns);
  messages_->failTimeline = true;
  auto r = CycleAt(At(10, 10), kTooMuch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "max_guard: failed to send exceeded energy limit notification: max_guard: failed to "
            "send timeline event: mqtt: not connected");
  // The notification went out first and the timeline event failed after it. The time is stamped
  // only once both have succeeded, so the next cycle sends both again and the user gets the
  // notification a second time rather than the timeline event never.
  EXPECT_TRUE(alert_->ExceededAt().IsZero());
  EXPECT_THAT(messages_->sent, ElementsAre("energy_limit_exceeded"));

  messages_->failTimeline = false;
  ASSERT_TRUE(CycleAt(At(10, 11), kTooMuch));
  EXPECT_EQ(alert_->ExceededAt(), At(10, 11));
  // The cycle at 10:11 stamped the alert, so this one adds nothing to the three sends so far.
  ASSERT_TRUE(CycleAt(At(10, 12), kTooMuch));
  EXPECT_THAT(messages_->sent, ElementsAre("energy_limit_exceeded", "energy_limit_exceeded",
                                           "timeline:energy_threshold_limit_exceeded"));
}

TEST_F(ManagerTest, TheExceededNotificationGoesOutOncePerHourAcrossARestart) {
  // With no controlled device there is nothing to scale down, so the imminent message would be due
  // as well if the exceeded one did not cover it.
  settings_->Put(settings::kControlledDevices, {});
  ASSERT_TRUE(CycleAt(At(10, 10), kTooMuch));
  // Told it is exceeded, which also stands for imminent: nothing more although nothing is
  // left to scale down.
  ASSERT_THAT(messages_->sent, SizeIs(2));
  messages_->sent.clear();

  OpenAlert();  // a restart: the alert from the database, a manager with no cycle behind it
  Build();
  // Same hour as the stamp read back from the database, so it still holds, although this manager
  // has sent nothing itself.
  ASSERT_TRUE(CycleAt(At(10, 40), kTooMuch));
  EXPECT_THAT(messages_->sent, IsEmpty());

  // A new hour drops the old alert and its stamp. The energy of this hour is used up as well, 100
  // kW for half an hour being 50 kWh, so the first cycle sends again without waiting for the
  // tolerance.
  ASSERT_TRUE(CycleAt(At(11, 30), kTooMuch));
  EXPECT_THAT(messages_->sent,
              ElementsAre("energy_limit_exceeded", "timeline:energy_threshold_limit_exceeded"));
}

TEST_F(ManagerTest, PicksTheDeviceLongestAtRestThenTheHungriest) {
  settings_->Put(settings::kMinimalTimeLeft, 2h);
  // A ten-minute scale-down that ended at `to`. The id joins device and end time, so that spans of
  // one case do not share it.
  auto expired = [](std::int64_t id, Time to, schedule::Tier tier = schedule::TierGuardianship) {
    schedule::Span s = schedule::NewSpan(id, to.Add(-10min), to, tier, "",
                                         schedule::SpanTypeKeepScaledDown, "max_guard", true);
    s.SpanID = "s" + std::to_string(id) + std::to_string(to.Sub(At(0, 0)).count());
    s.Status = schedule::SpanStatusExpired;
    return s;
  };
  struct Case {
    std::string name;
    double boilerW, heaterW;
    schedule::Spans spans;
    std::int64_t picked;
  };
  // The end of the last guardianship span decides first, and power only breaks the tie between
  // devices without one. In the third case device 5 ended at 10:20 and device 6 at 10:05, so 6 is
  // picked although it draws 500 W against 2000 W. A device with no end goes before one with any.
  // In the last case the span of device 5 is of another tier, so 5 counts as never scaled down.
  const std::vector<Case> cases{
      {"never scaled down: the higher power", 500, 2000, {}, 6},
      {"never scaled down: the higher power, other way", 2000, 500, {}, 5},
      {"the earlier end first",
       2000,
       500,
       {expired(5, At(10, 5).Add(15min)), expired(6, At(10, 5))},
       6},
      {"never before any end", 2000, 500, {expired(5, At(9, 5))}, 6},
      {"only guardianship ends count",
       2000,
       500,
       {expired(5, At(9, 5), schedule::TierOptimization), expired(6, At(9, 5))},
       5},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;  // a reading newer than the last case's
    auto scheduler = std::make_shared<schedule::testing::FakeScheduler>(*clock_);
    scheduler->SetSpans(c.spans);
    // The manager holds the previous case's scheduler until Build below. A fresh one per case also
    // keeps ScaledDown from listing earlier picks.
    scheduler_ = scheduler;
    boiler_->recordPower(c.boilerW, At(10, 9, n), 24h);
    heater_->recordPower(c.heaterW, At(10, 9, n), 24h);
    // The alert outlives the manager built for a case, so it is cleared by hand. Build then makes
    // the manager forget its last cycle; without that the skip rule would stop the second case,
    // since all of them run at 10:30.
    ASSERT_TRUE(alert_->ClearAlert());
    Build();
    ASSERT_TRUE(CycleAt(At(10, 30), kHigh));
    ASSERT_THAT(ScaledDown(), SizeIs(1));
    EXPECT_EQ(ScaledDown()[0], c.picked);
  }
}

// A raise into the room of a boiler the guard had paused was cut minutes after the boiler came
// back, and one made as it came back, its draw in no reading yet, ten minutes later: a raise
// leaves free what a hold ending within a scale-down period, or a minute ago, gives back.
TEST_F(ManagerTest, ARaiseIsToldWhatComesBackWithinAPeriod) {
  settings_->Put(settings::kControlledDevices, {boiler_->ControllerID()});
  engine_->balance.enough = true;
  // A hold on the boiler, device 5. The id joins source and end, so the two holds in one case stay
  // distinct.
  auto hold = [](Time from, Time to, std::string source,
                 schedule::SpanStatus status = schedule::SpanStatusActive) {
    schedule::Span s = schedule::NewSpan(5, from, to, schedule::TierGuardianship, "",
                                         schedule::SpanTypeKeepScaledDown, source, true);
    s.SpanID = source + std::to_string(to.Unix());
    s.Status = status;
    return s;
  };
  struct Case {
    std::string name;
    schedule::Spans spans;
    double boiler;  // W it draws now
    double comingBack;
  };
  // All cases run at 10:30 with a period of ten minutes, so an end up to 10:40 is near: 10:35 and
  // 10:38 count, 11:00 does not. With two holds the later end decides, as the boiler stays down
  // until both are over. An end 30 s ago still counts because the readings may not show the draw
  // yet, while one 2 min ago does not. A boiler that draws already is part of the measured power,
  // and counting it again would hold back too much.
  const std::vector<Case> cases{
      {"nothing holds it", {}, 0, 0},
      {"the guard's pause ends within the period",
       {hold(At(10, 25), At(10, 35), "max_guard")},
       0,
       3000},
      {"a price hold ends within it", {hold(At(9, 0), At(10, 38), "price_guard")}, 0, 3000},
      {"a price hold ends after it", {hold(At(9, 0), At(11, 0), "price_guard")}, 0, 0},
      {"the pause ends within it, the price hold after",
       {hold(At(10, 25), At(10, 35), "max_guard"), hold(At(9, 0), At(11, 0), "price_guard")},
       0,
       0},
      {"the pause ended 30 s ago",
       {hold(At(10, 20), At(10, 30).Add(-30s), "max_guard", schedule::SpanStatusExpired)},
       0,
       3000},
      {"the pause ended 2 min ago",
       {hold(At(10, 18), At(10, 28), "max_guard", schedule::SpanStatusExpired)},
       0,
       0},
      {"the boiler draws already", {hold(At(9, 0), At(10, 38), "price_guard")}, 3000, 0},
  };
  // An earlier draw of 3000 W, the figure the cases expect back. The reading each case adds later
  // says what the boiler draws now, mostly 0.
  boiler_->recordPower(3000, At(9, 0), 24h);
  Time reported = At(10, 29);  // each case's report the latest
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scheduler_->SetSpans(c.spans);
    // The first case reports at 10:29:01 and the eighth at 10:29:08, so each reading is newer than
    // the last and none is later than the cycle.
    reported = reported.Add(1s);
    boiler_->recordPower(c.boiler, reported, 24h);
    // A new manager for each case, because they all run at the same time and the skip rule would
    // stop the second one.
    Build();
    ASSERT_TRUE(CycleAt(At(10, 30), 1000));
    EXPECT_EQ(engine_->last.ComingBack, c.comingBack);
  }
}

TEST_F(ManagerTest, HeldAndUnscalableDevicesAndPausedChargersAreNotPicked) {
  // Forces the guard to look for a device at once, so that an empty result means none was fit and
  // not that the tolerance was still running.
  settings_->Put(settings::kMinimalTimeLeft, 2h);
  settings_->Put(loadwarden::settings::kDisableChargerPausing, true);
  auto charger = dmt::NewTestLoadBalancingCapableCarCharger(7, *clock_);
  charger->recordState(devicemanager::NewStateValue("charging"), At(10, 0));
  store_->SetDevices({meter_, boiler_, heater_, charger});
  settings_->Put(settings::kControlledDevices, {5, 6, 7});
  // Each device is ruled out for its own reason: 5 is held by this span until 10:40, 6 is off and
  // has nothing to give, and 7 is a charger that may not be paused. With none left the user is
  // told the limit is near.
  schedule::Span held = schedule::NewSpan(5, At(10, 0), At(10, 40), schedule::TierOverride, "",
                                          schedule::SpanTypeKeepScaledDown, "max_guard", true);
  held.SpanID = "held";
  held.Status = schedule::SpanStatusActive;
  scheduler_->SetSpans({held});
  heater_->recordState(devicemanager::NewModeStateValue("off"), At(10, 0));  // already down
  engine_->balance.recommendations = {{7, 8, charger::PhaseMode("NL1")}};
  ASSERT_TRUE(CycleAt(At(10, 10), kHigh));
  EXPECT_THAT(ScaledDown(), IsEmpty());
  EXPECT_THAT(messages_->sent,
              ElementsAre("energy_imminent_limit", "timeline:energy_threshold_imminent_limit"));
  // Not pausing: the stepped-down charger actions still go to the scheduler.
  ASSERT_THAT(scheduler_->EnsuredActions(), SizeIs(1));
  EXPECT_EQ(scheduler_->EnsuredActions()[0].actions.at(0).DeviceID, 7);
}

TEST_F(ManagerTest, ADeviceTakenOutOfTheListIsRestoredNotJustExpired) {
  auto span = [](std::int64_t id, std::string spanID, schedule::SpanStatus status, Time from) {
    schedule::Span s = schedule::NewSpan(id, from, from.Add(10min), schedule::TierGuardianship, "",
                                         schedule::SpanTypeKeepScaledDown, "max_guard", true);
    s.SpanID = std::move(spanID);
    s.Status = status;
    return s;
  };
  const schedule::Span kept = span(6, "kept", schedule::SpanStatusActive, At(10, 5));
  // Device 5 has one span running and one still to come, and device 6 one that must survive. Only
  // 6 stays in the list of controlled devices.
  scheduler_->SetSpans({span(5, "active", schedule::SpanStatusActive, At(10, 5)),
                        span(5, "pending", schedule::SpanStatusPending, At(10, 15)), kept});
  settings_->Put(settings::kControlledDevices, {6});
  engine_->balance.enough = true;
  ASSERT_TRUE(CycleAt(At(10, 10), kHigh));

  // The manager does not expire the spans of device 5. It tells the scheduler which spans of its
  // own tier and source are to remain, and the scheduler ends the others: the pending one
  // vanishes, and the active one is cut to now with its revert still due. Marked as expired alone,
  // the device would not be restored.
  EXPECT_THAT(scheduler_->Expired(), IsEmpty());
  ASSERT_THAT(scheduler_->EnsuredSpans(), SizeIs(1));
  const auto call = scheduler_->EnsuredSpans()[0];
  EXPECT_EQ(call.tier, schedule::TierGuardianship);
  EXPECT_EQ(call.source, "max_guard");
  // Only the span of the device still controlled, unchanged. Leaving it out would end that
  // device's scale-down too.
  EXPECT_THAT(call.spans, ElementsAre(kept));
  EXPECT_FALSE(call.extend);
  std::vector<std::string> left;
  for (const auto& s : scheduler_->ActiveSchedule()) {
    if (s.DeviceID == 5) {
      left.push_back(s.SpanID);
      EXPECT_EQ(s.To, At(10, 10)) << "cut to now, for the executor to revert";
      EXPECT_FALSE(s.Reverted);
    }
  }
  EXPECT_THAT(left, ElementsAre("active"));

  // Nothing removed: the schedule is left alone.
  ASSERT_TRUE(CycleAt(At(10, 11), kHigh));
  EXPECT_THAT(scheduler_->EnsuredSpans(), SizeIs(1));
}

TEST_F(ManagerTest, FailuresEndTheCycleWithTheirTexts) {
  settings_->Put(settings::kMinimalTimeLeft, 2h);
  heater_->recordPower(3000, At(10, 9), 24h);  // the one picked
  // The next call of this name fails once. The cycle must pass the error on with the name and id
  // of the device it had picked, here 6 because neither was scaled down before and it draws more.
  scheduler_->FailNext("AddScheduleSpan", base::Error("scheduler: full"));
  auto r = CycleAt(At(10, 10), kHigh);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "max_guard: failed to schedule scale down for device " +
                                  heater_->Name() + " (6): scheduler: full");
}

TEST_F(ManagerTest, WithoutAMainMeterACycleCleansUpAndEndsQuietly) {
  store_->SetDevices({boiler_, heater_});
  // Called directly, since readings on a meter that is not in the store would mean nothing. The
  // cycle ends before the engine and the repository, yet reports success, while EnergyStatus below
  // returns an error for the same state.
  ASSERT_TRUE(manager_->ApplySchedule());
  EXPECT_EQ(engine_->waits, 0);
  EXPECT_THAT(repository_->writes, IsEmpty());
  auto status = manager_->EnergyStatus();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(),
            "max_guard: no main electricity meter was found in the device store");
}

TEST_F(ManagerTest, EligibleDevicesAreTheHeatingWaterHeatingAndChargingControllers) {
  auto charger = dmt::NewTestLoadBalancingCapableCarCharger(7, *clock_);
  auto plainSwitch = dmt::NewTestBinarySwitch(8, *clock_);
  store_->SetDevices({meter_, charger, boiler_, plainSwitch, heater_});
  std::vector<std::int64_t> ids = manager_->GetEligibleDevices().ControllerIDs();
  // The order is the store's, not that of the ids; the meter and the plain switch are left out.
  EXPECT_THAT(ids, ElementsAre(7, 5, 6));
  EXPECT_EQ(manager_->EligibleDevicesCount(), 3u);
  std::shared_ptr<schedule::EligibleDevicesProvider> provider = manager_;  // the scheduler's view
  EXPECT_EQ(provider->GetEligibleDevices().size(), 3u);
}

TEST_F(ManagerTest, PointsReachInfluxDBWithTheirTagsAndFields) {
  auto* server = timeseries::testing::InfluxdEnvironment::Server();
  ASSERT_NE(server, nullptr);
  auto client = timeseries::NewHTTPClient(
      {.address = server->Url(), .username = server->User(), .password = server->Password()});
  ASSERT_TRUE(client) << client.error().Text();
  Build(timeseries::NewLoadwardenRepository(*client));

  // Two days back, so within the database's retention whatever day the test runs.
  const Time hour =
      Time::Unix((base::SystemClock::Instance().Now().Unix() - 48 * 3600) / 3600 * 3600);
  const Time t1 = hour.Add(10min), t2 = hour.Add(11min);
  // Balancing is enough here, so nothing is scaled down and the two recommendations are what the
  // cycle has to record.
  engine_->balance = {true,
                      {{7, 16, charger::PhaseMode("NL1")}, {8, 10, charger::PhaseMode("NL1L2L3")}}};
  ASSERT_TRUE(CycleAt(t1, 80000));
  // The second cycle is told to wait, which is what leaves a row with a reason in the decisions.
  // It comes a minute later to pass the skip rule and to give its points a time of their own.
  engine_->wait = {true, WaitReasonPhaseModeChange};
  ASSERT_TRUE(CycleAt(t2, 80000));

  auto rows = [&](const std::string& q) {
    auto r = server->Query(q, "loadwarden");
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    // A measurement without rows has no series in the answer, so the result is null with size 0,
    // and the size checks below stop the test before it reads from it.
    return r ? (*r)["results"][0]["series"] : nlohmann::json();
  };
  auto status = rows("SELECT * FROM energy_status");
  ASSERT_EQ(status.size(), 1u) << status.dump();
  ASSERT_EQ(status[0]["values"].size(), 2u);
  nlohmann::json first;
  // InfluxDB returns the column names and each row's values as parallel arrays. Pairing them by
  // name frees the checks below from the column order. The first row is the earlier cycle's, as
  // rows come in ascending time.
  for (std::size_t i = 0; i < status[0]["columns"].size(); ++i) {
    first[status[0]["columns"][i].get<std::string>()] = status[0]["values"][0][i];
  }
  EXPECT_EQ(first["time"], t1.Unix());
  EXPECT_EQ(first["power"], 50000);
  EXPECT_EQ(first["energy_limit"], 15);
  EXPECT_EQ(first["safety_buffer"], 0.05);
  EXPECT_EQ(first["power_limit_exceeded"], true);
  for (const char* f :
       {"power_limit", "unbuffered_power_limit", "energy", "energy_left", "time_left",
        "energy_limit_exceeded", "unbuffered_power_limit_exceeded", "power_baseline_5",
        "power_baseline_10", "power_baseline_15", "power_baseline_30", "power_baseline_60"}) {
    EXPECT_FALSE(first[f].is_null()) << f;
  }

  // Grouping by all tags gives one series per device and moves the tags out of the columns, so the
  // check can tell a tag from a field.
  auto recs = rows("SELECT * FROM balancing_recommendations GROUP BY *");
  ASSERT_EQ(recs.size(), 2u) << recs.dump();
  EXPECT_EQ(recs[0]["tags"], (nlohmann::json{{"device_id", "7"}, {"source", "max_guard"}}));
  EXPECT_EQ(recs[0]["columns"], (nlohmann::json{"time", "expected_power", "target_current_limit",
                                                "target_phase_mode"}));
  // The expected power is current times 230 V times the number of phases: 16 A on one phase gives
  // 3680 W, and 10 A on three phases gives 6900 W.
  EXPECT_EQ(recs[0]["values"][0], (nlohmann::json{t1.Unix(), 3680, 16, "NL1"}));
  EXPECT_EQ(recs[1]["values"][0], (nlohmann::json{t1.Unix(), 6900, 10, "NL1L2L3"}));

  auto decisions = rows("SELECT * FROM balancing_decisions GROUP BY *");
  ASSERT_EQ(decisions.size(), 1u) << decisions.dump();
  EXPECT_EQ(decisions[0]["tags"], (nlohmann::json{{"source", "max_guard"}}));
  // One row only, at the time of the second cycle: the first one was not told to wait and left no
  // decision here.
  EXPECT_EQ(decisions[0]["values"],
            nlohmann::json::array({nlohmann::json{t2.Unix(), "phase_mode_change"}}));
}

}  // namespace
}  // namespace loadwarden::maxguard
