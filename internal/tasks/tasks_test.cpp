/*
 * Checks the service's task list by position: how long each interval is, which voters hold a task
 * back, and which component moves when the task is run. The fixture builds the list over counters,
 * fakes and a few components from their ordinary factories, then a test picks a task by index,
 * runs it on its own thread of execution and reads the counters, the recorded calls or the
 * published messages. Settings are read while the list is built, so a test that changes an
 * interval builds a second list, whereas voters answer anew at every call.
 */
#include "internal/tasks/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <string>
#include <vector>

#include "base/log.h"
#include "brackenfold/database/testing/temp_dir.h"
#include "internal/balanceguard/testing/fake_manager.h"
#include "internal/devicemanager/testing/fake_store.h"
#include "internal/devicemanager/testing/recording_publisher.h"
#include "internal/energyprice/testing/fake_manager.h"
#include "internal/loadwarden/testing/fake_executor.h"
#include "internal/maxguard/testing/fake_manager.h"
#include "internal/priceguard/testing/fakes.h"
#include "internal/schedule/testing/fake_scheduler.h"

namespace loadwarden::tasks {
namespace {

namespace prime = brackenfold::prime;
using namespace std::chrono_literals;
using devicemanager::testing::FakeStore;

// The one error the counters here fail with; the log test looks for its text "broken" in the
// logged cause.
base::Error Broken() { return base::Error::Kind(base::ErrorKind::kInvalid, "broken"); }

// Counts its refreshes, which fail when told to.
class CountingObserver final : public prime::observer::Observer {
 public:
  // The getters fail outright: a task that read the inventory itself instead of calling Refresh
  // would get an error.
  base::Result<prime::Areas> GetAreas() override { return base::Fail(Broken()); }
  base::Result<prime::Devices> GetDevices() override { return base::Fail(Broken()); }
  base::Result<prime::Rooms> GetRooms() override { return base::Fail(Broken()); }
  base::Result<prime::Things> GetThings() override { return base::Fail(Broken()); }
  base::Result<void> Refresh(bool force) override {
    (force ? forced : unforced)++;
    // The call is counted before the failure is returned, so a failed refresh shows in the
    // counters as well.
    if (fail) return base::Fail(Broken());
    return {};
  }
  base::Result<void> Update(const prime::Notify&) override { return {}; }

  // Kept apart so that a test can tell a forced refresh from one that leaves the decision to the
  // observer.
  std::atomic<int> forced = 0, unforced = 0;
  std::atomic<bool> fail = false;
};

// Counts its passes, which fail when told to.
class CountingWatcher final : public devicemanager::Watcher {
 public:
  base::Result<void> RefreshAmperageMeasurements(devicemanager::Meter&) override { return {}; }
  base::Result<void> RefreshControllerState(devicemanager::Controller&) override { return {}; }
  base::Result<void> RefreshEnergyMeasurement(devicemanager::Meter&) override { return {}; }
  base::Result<void> RefreshPowerMeasurement(devicemanager::Meter&) override { return {}; }
  base::Result<void> Watch(std::stop_token) override {
    // Counted ahead of the failure, as in the observer, so the counter tells how often the task
    // called and not how often it succeeded.
    ++passes;
    if (fail) return base::Fail(Broken());
    return {};
  }

  std::atomic<int> passes = 0;
  std::atomic<bool> fail = false;
};

// Counts its reports, which fail when told to.
class CountingReporter final : public schedule::Reporter {
 public:
  base::Result<void> ReportEffectiveSchedule() override {
    ++reports;
    if (fail) return base::Fail(Broken());
    return {};
  }

  std::atomic<int> reports = 0;
  std::atomic<bool> fail = false;
};

// Counts its passes.
class CountingChargerWatcher final : public balanceguard::Watcher {
 public:
  // Has no switch to fail, so the failure test cannot cover the amperage watcher with it.
  base::Result<void> Watch() override {
    ++passes;
    return {};
  }
  std::atomic<int> passes = 0;
};

// The four built-in tasks come first.
constexpr std::size_t kBuiltIn = 4;

// Runs a task once on the calling thread and prefers the stoppable form, because a task wrapped
// with a client has a null handler and calling that would throw. The default token has no stop
// state and so never reports a stop. Voters are not asked: a test can run a task whose voter says
// no.
void RunOnce(const brackenfold::task::Task& t, std::stop_token stop = {}) {
  if (t.stoppable) {
    t.stoppable(stop);
  } else {
    t.handler();
  }
}

// The test framework constructs the fixture anew for each test, so counters start at zero and a
// setting changed in one test does not reach the fixture of the next. The members are linked: the
// managers, reporters and the list share the same store, configuration, scheduler and publisher,
// which is where a test sees what a run did.
class TaskList : public ::testing::Test {
 protected:
  // What each task has done so far: inventory refreshes, device refreshes, maximum-power
  // refreshes, watch passes.
  std::vector<int> Done() const {
    // The first four entries stand at the same index as their task in the list, which lets a test
    // raise `expected[i]` for task `i`. The fifth counts the effective-schedule reports, whose
    // task is at index 14, so that rule ends at the fourth.
    return {observer_->forced + observer_->unforced,
            static_cast<int>(store_->RefreshDevicesCalls().size()),
            store_->RefreshMaximumPowerValuesCalls(), watcher_->passes, reporter_->reports};
  }
  // Every call hands out the same components, so lists built later move the same counters; only
  // the price guard's reporter is created afresh. Without an argument the client is null and the
  // device store's tasks stay unwrapped.
  Inputs In(std::shared_ptr<brackenfold::root::Service> influx = nullptr) {
    return {.observer = observer_,
            .deviceStore = store_,
            .deviceWatcher = watcher_,
            .influxClient = std::move(influx),
            .config = config_,
            .loadwardenManager = loadwardenManager_,
            .loadwardenReporter = loadwardenReporter_,
            .maxGuardManager = maxGuardManager_,
            .maxGuardReporter = maxGuardReporter_,
            .priceGuardManager = priceGuard_,
            .priceGuardReporter = priceguard::NewReporter(publisher_, priceGuard_),
            .energyPriceManager = prices_,
            .balanceGuardManager = balanceGuardManager_,
            .balanceGuardReporter = balanceGuardReporter_,
            .balanceGuardWatcher = balanceGuardWatcher_,
            .scheduleReporter = reporter_,
            .activationReporter = activation_};
  }

  // The activation report's pause.
  const std::unique_ptr<base::Environment> env_ = base::NewSystemEnvironment();
  std::shared_ptr<CountingObserver> observer_ = std::make_shared<CountingObserver>();
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<CountingWatcher> watcher_ = std::make_shared<CountingWatcher>();
  std::shared_ptr<CountingReporter> reporter_ = std::make_shared<CountingReporter>();
  brackenfold::database::testing::TempDir dir_;
  // Never loaded: every setting at its fallback.
  std::shared_ptr<config::Service> config_ =
      config::NewConfigService(dir_.path(), dir_.path(), base::SystemClock::Instance());
  // Shared by the loadwarden manager, its reporter and the price guard; it records the calls made
  // on it by name.
  std::shared_ptr<schedule::testing::FakeScheduler> scheduler_ =
      std::make_shared<schedule::testing::FakeScheduler>(base::SystemClock::Instance());
  // Comes from the ordinary factory and not from a fake, so running the guard cycle leaves its
  // trace in the scheduler's calls.
  std::shared_ptr<loadwarden::Manager> loadwardenManager_ =
      loadwarden::NewManager(config_, std::make_shared<loadwarden::testing::FakeScheduleExecutor>(),
                             store_, scheduler_, base::SystemClock::Instance());
  // Four reporters publish through this one recorder, so a test that expects a single message also
  // proves that no other reporter sent one.
  std::shared_ptr<devicemanager::testing::RecordingPublisher> publisher_ =
      std::make_shared<devicemanager::testing::RecordingPublisher>();
  std::shared_ptr<loadwarden::Reporter> loadwardenReporter_ =
      loadwarden::NewReporter(publisher_, loadwardenManager_, scheduler_);
  std::shared_ptr<priceguard::Manager> priceGuard_ = priceguard::NewManager(
      config_, store_, std::make_shared<priceguard::testing::FakeEnergyPriceManager>(), scheduler_,
      base::SystemClock::Instance());
  std::shared_ptr<energyprice::testing::FakeManager> prices_ =
      std::make_shared<energyprice::testing::FakeManager>();
  std::shared_ptr<maxguard::testing::FakeManager> maxGuardManager_ =
      std::make_shared<maxguard::testing::FakeManager>();
  std::shared_ptr<maxguard::Reporter> maxGuardReporter_ = maxguard::NewReporter(
      publisher_, maxGuardManager_, brackenfold::adapter::cache::ReportOnChangeOnly(),
      std::make_shared<brackenfold::adapter::cache::ReportingCache>(base::SystemClock::Instance()));
  std::shared_ptr<balanceguard::testing::FakeManager> balanceGuardManager_ =
      std::make_shared<balanceguard::testing::FakeManager>();
  std::shared_ptr<balanceguard::Reporter> balanceGuardReporter_ =
      balanceguard::NewReporter(publisher_, balanceGuardManager_);
  std::shared_ptr<CountingChargerWatcher> balanceGuardWatcher_ =
      std::make_shared<CountingChargerWatcher>();
  int activations_ = 0;
  // Captures the fixture, so it must not be called after the fixture is gone.
  std::shared_ptr<reporter::ActivationReporter> activation_ =
      std::make_shared<reporter::ActivationReporterFn>([this]() -> base::Result<void> {
        ++activations_;
        return {};
      });
  // Must stay the last member: initializers run in declaration order and `In()` reads the
  // components above. Placed earlier, it would copy pointers that are not yet constructed. It is
  // built with the settings at their fallbacks, so a later `Set` leaves its intervals as they are.
  std::vector<brackenfold::task::Task> tasks_ = New(In(), *env_);
};

TEST_F(TaskList, InventoryThenDevicesThenMaximumPowerThenWatchEveryFiveMinutes) {
  // 4 + 12 = 16 tasks. Asserted before the indexing, so that a shorter list ends the test instead
  // of being read past its end.
  ASSERT_EQ(tasks_.size(), kBuiltIn + 12);
  for (std::size_t i = 0; i < kBuiltIn; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tasks_[i].duration, 5min);
    EXPECT_TRUE(tasks_[i].voters.empty());
    std::vector<int> expected = Done();
    RunOnce(tasks_[i]);
    // The counters add up over the loop. For i = 1 the state before the run is {1, 0, 0, 0, 0} and
    // the expected one {1, 1, 0, 0, 0}; a task that also touched another component would differ in
    // a second place.
    ++expected[i];
    EXPECT_EQ(Done(), expected);  // only this task's component moved
  }
  // The periodic refreshes leave it to the components whether a refresh is due.
  EXPECT_EQ(observer_->forced, 0);
  // Exactly one call, with `false`: the device refresh is not forced either.
  EXPECT_THAT(store_->RefreshDevicesCalls(), ::testing::ElementsAre(false));
}

TEST_F(TaskList, AFailedRunIsLoggedWithItsCause) {
  observer_->fail = true;
  watcher_->fail = true;
  store_->SetRefreshDevicesResult(base::Fail(Broken()));
  store_->SetRefreshMaximumPowerValuesResult(base::Fail(Broken()));
  reporter_->fail = true;
  // Pairs of list index and log message. A new task inserted ahead of the schedule report shifts
  // its index of 14 and must be followed here.
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, "observer: failed to refresh"},
      {1, "store: failed to refresh devices"},
      {2, "store: failed to refresh maximum power values of devices"},
      {3, "watcher: failed to watch devices"},
      {kBuiltIn + 10, "schedule: failed to report status"}};
  ASSERT_EQ(tasks_.size(), kBuiltIn + 12);
  for (const auto& [i, text] : cases) {
    SCOPED_TRACE(text);
    // A sink for each case, so the single entry expected below belongs to this run alone.
    base::log::CapturingSink logs;
    RunOnce(tasks_[i]);
    auto entries = logs.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, base::log::Level::kError);
    EXPECT_EQ(entries[0].message, text);
    ASSERT_EQ(entries[0].fields.size(), 1u);
    EXPECT_EQ(entries[0].fields[0].key, "error");
    // Searched for and not compared, so that text added around the cause does not fail the test.
    EXPECT_NE(entries[0].fields[0].value.find("broken"), std::string::npos);
  }
}

// Records its stops.
class CountingService final : public brackenfold::root::Service {
 public:
  base::Result<void> Start() override { return {}; }
  base::Result<void> Stop() override {
    ++stops;
    return {};
  }
  std::atomic<int> stops = 0;
};

TEST_F(TaskList, TheStopOfTheDeviceRefreshesStopsTheInfluxClient) {
  auto influx = std::make_shared<CountingService>();
  ASSERT_TRUE(config_->Set(reporter::settings::kJitter,
                           0s));  // no random pause ahead of the activation report
  // The fixture's own list was built without a client and before the pause was set to zero, so it
  // cannot serve here.
  auto tasks = New(In(influx), *env_);
  ASSERT_EQ(tasks.size(), kBuiltIn + 12);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    SCOPED_TRACE(i);
    // The count carries over from task to task: it goes from 0 to 1 at index 1, from 1 to 2 at
    // index 2, and stays at 2 for the rest.
    const int before = influx->stops;
    RunOnce(tasks[i]);
    EXPECT_EQ(influx->stops, before);  // a run without a stop leaves the client alone
    std::stop_source stop;
    // Requested ahead of the run: a stop callback registered on a stopped token is called at once,
    // so the test needs neither a second thread nor a refresh that blocks.
    stop.request_stop();
    RunOnce(tasks[i], stop.get_token());
    // The device refresh and the maximum-power refresh, the two tasks that the device store
    // supplies.
    const bool storeTask = i == 1 || i == 2;
    EXPECT_EQ(influx->stops, before + (storeTask ? 1 : 0));
  }
}

TEST_F(TaskList, TheEnergyPriceReportFollowsAtItsIntervalWhileConfigured) {
  ASSERT_EQ(tasks_.size(), kBuiltIn + 12);
  const auto& report = tasks_[kBuiltIn + 6];
  EXPECT_EQ(report.duration, 30s);
  ASSERT_EQ(report.voters.size(), 1u);
  EXPECT_FALSE(report.voters[0]());
  prices_->SetConfigured(true);
  // The same task now answers yes without a new list, so the voter asks the price manager at each
  // call.
  EXPECT_TRUE(report.voters[0]());
  std::vector<int> before = Done();
  RunOnce(report);
  EXPECT_EQ(prices_->Calls().sendReport, 1);
  // Sending the prices must leave the refreshes, the watch and the schedule report untouched.
  EXPECT_EQ(Done(), before);
}

TEST_F(TaskList, TheEffectiveScheduleReportFollowsAtTheScheduleInterval) {
  ASSERT_EQ(tasks_.size(), kBuiltIn + 12);
  const auto& report = tasks_[kBuiltIn + 10];
  EXPECT_EQ(report.duration, 30s);
  EXPECT_TRUE(report.voters.empty());  // also while loadwarden is disabled
  RunOnce(report);
  EXPECT_EQ(Done(), (std::vector<int>{0, 0, 0, 0, 1}));

  ASSERT_TRUE(config_->Set(schedule::settings::kReporterInterval, 2min));
  // Only a list built after the change has the new interval; `tasks_` keeps its 30 s.
  EXPECT_EQ(New(In(), *env_).at(kBuiltIn + 10).duration, 2min);
  // A stored negative interval must not leave the report running once only.
  ASSERT_TRUE(config_->Set(schedule::settings::kReporterInterval, -1min));
  // The fallback of 30 s is used, not the 2 min that were stored before the negative value.
  EXPECT_EQ(New(In(), *env_).at(kBuiltIn + 10).duration, 30s);
}

TEST_F(TaskList, TheLoadwardenGuardCycleAndStatusReportFollowAtTheirIntervals) {
  const auto& guard = tasks_[kBuiltIn];
  const auto& status = tasks_[kBuiltIn + 1];
  EXPECT_EQ(guard.duration, 30s);
  EXPECT_EQ(status.duration, 30s);
  // The guard cycle waits for "enabled" and for the store's first device list.
  store_->SetReady(true);
  ASSERT_EQ(guard.voters.size(), 2u);
  // The store is ready, so this no comes from the setting alone: either voter can hold the cycle
  // back.
  EXPECT_FALSE(guard.voters[0]());
  EXPECT_TRUE(guard.voters[1]());
  EXPECT_TRUE(status.voters.empty());

  // Runs although the first voter says no, since `RunOnce` skips the voters.
  RunOnce(guard);
  // The order matters to the check: spans are processed first, then balancing actions, once each
  // per cycle.
  EXPECT_THAT(scheduler_->Calls(),
              ::testing::ElementsAre("ProcessScheduleSpans", "ProcessBalancingActions"));
  RunOnce(status);
  ASSERT_EQ(publisher_->Sent().size(), 1u);
  EXPECT_EQ(publisher_->Sent()[0].message.Type, "evt.loadwarden.status_report");
}

TEST_F(TaskList, ThePriceGuardCycleWaitsForLoadwardenAndTheStore) {
  const auto& guard = tasks_[kBuiltIn + 4];
  EXPECT_EQ(guard.duration, 30s);
  ASSERT_EQ(guard.voters.size(), 2u);
  store_->SetReady(true);
  EXPECT_FALSE(guard.voters[0]());
  ASSERT_TRUE(config_->Set(loadwarden::settings::kEnabled, true));
  // The first voter follows the loadwarden setting at the moment it is asked, on the list built
  // before the change.
  EXPECT_TRUE(guard.voters[0]());
  EXPECT_TRUE(guard.voters[1]());
}

TEST_F(TaskList, TheMaxGuardCycleAndReportFollowTheLoadwardenTasks) {
  const auto& guard = tasks_[kBuiltIn + 2];
  const auto& report = tasks_[kBuiltIn + 3];
  EXPECT_EQ(guard.duration, 30s);
  EXPECT_EQ(report.duration, 30s);
  // The cycle waits for "enabled" and for the store's first device list; the report does not.
  store_->SetReady(true);
  ASSERT_EQ(guard.voters.size(), 2u);
  EXPECT_FALSE(guard.voters[0]());
  EXPECT_TRUE(guard.voters[1]());
  EXPECT_TRUE(report.voters.empty());

  RunOnce(guard);
  // The fake counts cycles, so this shows that the task reaches the max guard's manager once per
  // run.
  EXPECT_EQ(maxGuardManager_->Cycles(), 1u);
  RunOnce(report);
  ASSERT_EQ(publisher_->Sent().size(), 1u);
  EXPECT_EQ(publisher_->Sent()[0].message.Type, "evt.max_guard.eligible_devices_report");

  ASSERT_TRUE(config_->Set(maxguard::settings::kGuardInterval, 10s));
  // Read on a rebuilt list, because the interval is fixed when a task is made.
  EXPECT_EQ(New(In(), *env_).at(kBuiltIn + 2).duration, 10s);
}

TEST_F(TaskList, TheLoadwardenIntervalsAreReadWhenTheListIsBuilt) {
  ASSERT_TRUE(config_->Set(loadwarden::settings::kGuardInterval, 10s));
  ASSERT_TRUE(config_->Set(loadwarden::settings::kReporterInterval, -1min));
  auto tasks = New(In(), *env_);
  EXPECT_EQ(tasks.at(kBuiltIn).duration, 10s);
  // A stored negative interval must not leave the report running once only.
  EXPECT_EQ(tasks.at(kBuiltIn + 1).duration, 30s);
}

// After the energy price report: the balance guard's cycle, report and amperage watcher.
TEST_F(TaskList, TheBalanceGuardTasksFollowTheEnergyPriceReport) {
  ASSERT_EQ(tasks_.size(), kBuiltIn + 12);
  const auto& guard = tasks_[kBuiltIn + 7];
  const auto& report = tasks_[kBuiltIn + 8];
  const auto& watch = tasks_[kBuiltIn + 9];
  EXPECT_EQ(guard.duration, 10s);
  EXPECT_EQ(report.duration, 30s);
  EXPECT_EQ(watch.duration, 10s);
  // Loadwarden is disabled when nothing is configured: no cycle.
  ASSERT_EQ(guard.voters.size(), 2u);
  EXPECT_FALSE(guard.voters[0]());
  RunOnce(guard);
  RunOnce(report);
  RunOnce(watch);
  // One cycle, called with `false`: the periodic task does not force it.
  EXPECT_THAT(balanceGuardManager_->Guards(), ::testing::ElementsAre(false));
  ASSERT_EQ(publisher_->Sent().size(), 1u);
  EXPECT_EQ(publisher_->Sent()[0].message.Type, "evt.balance_guard.eligible_devices_report");
  EXPECT_EQ(balanceGuardWatcher_->passes, 1);
}

// The sixteen tasks in order, each at the interval of its own setting, with its voters.
TEST_F(TaskList, EveryTaskReadsItsOwnIntervalAndHasItsVoters) {
  // Every setting gets a value of its own, from 11 s to 20 s and then 21 h, so two tasks that read
  // each other's interval would show up. With equal values a mix-up would pass.
  ASSERT_TRUE(config_->Set(loadwarden::settings::kGuardInterval, 11s));
  ASSERT_TRUE(config_->Set(loadwarden::settings::kReporterInterval, 12s));
  ASSERT_TRUE(config_->Set(maxguard::settings::kGuardInterval, 13s));
  ASSERT_TRUE(config_->Set(maxguard::settings::kReporterInterval, 14s));
  ASSERT_TRUE(config_->Set(priceguard::settings::kGuardInterval, 15s));
  ASSERT_TRUE(config_->Set(priceguard::settings::kReporterInterval, 16s));
  ASSERT_TRUE(config_->Set(energyprice::settings::kReportingInterval, 17s));
  ASSERT_TRUE(config_->Set(balanceguard::settings::kGuardInterval, 18s));
  ASSERT_TRUE(config_->Set(balanceguard::settings::kReporterInterval, 19s));
  ASSERT_TRUE(config_->Set(schedule::settings::kReporterInterval, 20s));
  ASSERT_TRUE(config_->Set(reporter::settings::kInterval, 21h));
  // Each pair is an interval and a number of voters, in list order. The first four tasks and the
  // amperage watch keep 5 min and 10 s whatever is set above, as no setting changed here governs
  // them.
  const std::vector<std::pair<base::Duration, std::size_t>> expected = {
      {5min, 0}, {5min, 0}, {5min, 0}, {5min, 0},  // inventory, devices, maximum power, watch
      {11s, 2},  {12s, 0},                         // loadwarden guard cycle and status
      {13s, 2},  {14s, 0},                         // max guard
      {15s, 2},  {16s, 0},                         // price guard
      {17s, 1},                                    // energy price report, while configured
      {18s, 2},  {19s, 0},  {10s, 1},              // balance guard cycle, report and watch
      {20s, 0},                                    // schedule report
      {21h, 0}};                                   // activation report
  auto tasks = New(In(), *env_);
  // Both must have sixteen entries before the loop indexes `expected` by the list's size.
  ASSERT_EQ(tasks.size(), expected.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tasks[i].duration, expected[i].first);
    EXPECT_EQ(tasks[i].voters.size(), expected[i].second);
  }
}

// Last, the activation report: once a day by default, without voters, after its random pause.
TEST_F(TaskList, TheActivationReportComesLast) {
  ASSERT_EQ(tasks_.size(), kBuiltIn + 12);
  EXPECT_EQ(tasks_.back().duration, 24h);
  EXPECT_TRUE(tasks_.back().voters.empty());

  // The fixture uses the system environment, so with a pause left in place the run below would
  // wait in real time.
  ASSERT_TRUE(config_->Set(reporter::settings::kJitter, 0s));
  ASSERT_TRUE(config_->Set(reporter::settings::kInterval, 12h));
  auto tasks = New(In(), *env_);
  EXPECT_EQ(tasks.back().duration, 12h);
  // The run is synchronous, so the plain counter can be read right after it.
  RunOnce(tasks.back());
  EXPECT_EQ(activations_, 1);
}

}  // namespace
}  // namespace loadwarden::tasks
