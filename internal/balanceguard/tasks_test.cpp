/*
 * Runs the balance guard's handlers, reporter and tasks by hand, with no listener or scheduler:
 * Offer passes an event through a handler's filters to its processor, and the task tests call
 * voters and handlers directly. Fakes for the manager, detector, publisher and watcher record what
 * reaches them, and the tests compare those records. The records grow through a test, so a later
 * expectation also counts the earlier steps and the order of the steps matters. The last test uses
 * the real detector and watchers and reads the command that arrives over the broker.
 */
#include "internal/balanceguard/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/environment.h"
#include "base/log.h"
#include "brackenfold/config/handlers.h"
#include "internal/balanceguard/testing/fake_config_service.h"
#include "internal/balanceguard/testing/fake_manager.h"
#include "internal/charger/testing/fake_detector.h"
#include "internal/devicemanager/events.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_adapter.h"
#include "internal/devicemanager/testing/fake_store.h"
#include "internal/devicemanager/testing/recording_publisher.h"
#include "internal/devicemanager/watcher.h"

namespace loadwarden::balanceguard {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace event = brackenfold::event;
namespace dm = devicemanager;

// The one switch every guard consults.
class SwitchedLoadwarden final : public loadwarden::Manager {
 public:
  // Apart from IsEnabled, the overrides return empty results and touch no state, so whatever a
  // test records comes from the balance guard's own collaborators.
  std::vector<std::int64_t> ControlledDevices() const override { return {}; }
  base::Result<void> Guard() override { return {}; }
  base::Result<void> GuardChanged() override { return {}; }
  bool IsEnabled() const override { return enabled; }
  base::Result<void> Release() override { return {}; }
  bool Releasing() const override { return false; }
  base::Result<void> SessionEnded(std::int64_t) override { return {}; }
  loadwarden::Status GetStatus() const override { return {}; }

  // Read anew at each IsEnabled call, so a test may flip it after the handler or task is built. It
  // starts enabled, which suits tests that leave it alone.
  std::atomic<bool> enabled = true;
};

// The handler's processor, run on the event when its filters take it.
bool Offer(const event::Handler& h, const event::Event& e) {
  // False means the filters refused the event and the processor did not run. True says only that
  // the processor ran, not that it did anything: with loadwarden disabled, a main-meter current
  // still gives true.
  if (!event::Accepts(h.filters, e)) return false;
  h.processor(e);
  return true;
}

// GoogleTest builds a new fixture for each TEST_F, so the records start empty and the switch
// starts enabled in each.
class Handlers : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeManager> manager_ = std::make_shared<testing::FakeManager>();
  std::shared_ptr<SwitchedLoadwarden> loadwarden_ = std::make_shared<SwitchedLoadwarden>();
  std::shared_ptr<charger::testing::FakeDetector> detector_ =
      std::make_shared<charger::testing::FakeDetector>();
};

TEST_F(Handlers, MainMeterCurrentsAndControlledDeviceChangesForceACycleWhileEnabled) {
  auto h = NewMainMeterCurrentUpdateEventHandler(manager_, loadwarden_);
  EXPECT_EQ(h.sub_id, "balance_guard_main_meter_current_update_handler");
  EXPECT_EQ(h.buffer, 10u);

  EXPECT_TRUE(
      Offer(h, dm::newMainMeterMeasurementUpdateEvent("A", ampwise::series::DirectionImport)));
  EXPECT_TRUE(Offer(
      h, brackenfold::config::NewConfigurationChangeEvent("balance_guard", "controlled_devices")));
  // One entry for each accepted event, holding the force flag that Guard was given; an unforced
  // cycle would show as false.
  EXPECT_THAT(manager_->Guards(), ElementsAre(true, true));

  // Not a main-meter current, not this setting, not this guard.
  EXPECT_FALSE(
      Offer(h, dm::newMainMeterMeasurementUpdateEvent("W", ampwise::series::DirectionImport)));
  EXPECT_FALSE(
      Offer(h, dm::newMainMeterMeasurementUpdateEvent("A", ampwise::series::Direction("export"))));
  // Same unit and direction as an accepted event, but from device 3 instead of the main meter.
  EXPECT_FALSE(Offer(h, dm::newMeasurementUpdateEvent(3, "A", ampwise::series::DirectionImport)));
  EXPECT_FALSE(
      Offer(h, brackenfold::config::NewConfigurationChangeEvent("balance_guard", "fuse_limit")));
  EXPECT_FALSE(Offer(
      h, brackenfold::config::NewConfigurationChangeEvent("max_guard", "controlled_devices")));

  // The handler was built while the switch was on, so this shows that it asks at each event. The
  // filters still take the event; it is the processor that does nothing, and the record stays at
  // two entries.
  loadwarden_->enabled = false;
  EXPECT_TRUE(
      Offer(h, dm::newMainMeterMeasurementUpdateEvent("A", ampwise::series::DirectionImport)));
  EXPECT_THAT(manager_->Guards(), ElementsAre(true, true));

  base::log::CapturingSink logs;
  loadwarden_->enabled = true;
  // Fails one Guard call only. Offer does not hand back the processor's outcome, so the log is
  // where the failure can be seen.
  manager_->FailNextGuard(base::Error("balance_guard: failed to ensure balancing actions"));
  EXPECT_TRUE(
      Offer(h, dm::newMainMeterMeasurementUpdateEvent("A", ampwise::series::DirectionImport)));
  EXPECT_TRUE(
      logs.Has("balance_guard: failed to perform balance guardianship", base::log::Level::kError));
}

TEST_F(Handlers, EveryDeviceCurrentFeedsTheDetectorWhetherEnabledOrNot) {
  loadwarden_->enabled = false;
  auto h = NewDeviceCurrentUpdateEventHandler(detector_);
  EXPECT_EQ(h.sub_id, "balance_guard_device_current_update_handler");
  EXPECT_TRUE(Offer(h, dm::newMeasurementUpdateEvent(7, "A", ampwise::series::DirectionImport)));
  EXPECT_TRUE(
      Offer(h, dm::newMeasurementUpdateEvent(9, "A", ampwise::series::Direction("export"))));
  // The unit decides here, not the direction: the "export" current of device 9 was taken just
  // above, while "W" is refused.
  EXPECT_FALSE(Offer(h, dm::newMeasurementUpdateEvent(7, "W", ampwise::series::DirectionImport)));
  // A current event without its payload reaches nothing.
  Offer(h, event::New("device_manager", "measurement_update"));
  // Exactly two ids, so neither the "W" report nor the event without a payload got through. The
  // result of that last Offer is left unchecked, because it does not matter whether the filters or
  // the processor stop it.
  EXPECT_THAT(detector_->Detected(), ElementsAre(7, 9));
}

TEST_F(Handlers, EveryStateReportLetsTheManagerLookForAChangedCharging) {
  auto h = NewChargerStateUpdateEventHandler(manager_);
  EXPECT_EQ(h.sub_id, "balance_guard_charger_state_update_handler");
  // Two quite different states are passed on alike: the handler hands over the device id and
  // leaves it to the manager to judge whether charging changed.
  EXPECT_TRUE(Offer(h, dm::newStateUpdateEvent(7, dm::NewStateValue("finished"))));
  EXPECT_TRUE(Offer(h, dm::newStateUpdateEvent(9, dm::NewStateValue("ready_to_charge"))));
  // An offered-current event of a device already seen is no state report, so it must not add a
  // third entry below.
  EXPECT_FALSE(Offer(h, dm::newOfferedCurrentUpdateEvent(7, 10)));
  EXPECT_THAT(manager_->ChargingChanges(), ElementsAre(7, 9));
}

// Publishes on change only; a failed publish is tried again at the next run.
TEST(Reporter, ReportsTheEligibleDevicesWhenTheyChange) {
  // Captured by reference in the publisher's callback, so the test can break and restore the
  // connection while the reporter keeps the same publisher.
  std::atomic<bool> fail = false;
  auto publisher = std::make_shared<dm::testing::RecordingPublisher>(
      [&](std::string_view, const trelkit::TrelMessage&) -> base::Result<void> {
        if (fail) return base::Fail("mqtt: not connected");
        return {};
      });
  auto manager = std::make_shared<testing::FakeManager>();
  manager->PutEligibleDevices(
      {dm::testing::NewTestLoadBalancingCapableCarCharger(12, base::SystemClock::Instance())});
  auto reporter = NewReporter(publisher, manager);

  ASSERT_TRUE(reporter->ReportEligibleDevices());
  // The list is the same as the one just published, so this call succeeds without sending: two
  // calls, one message.
  ASSERT_TRUE(reporter->ReportEligibleDevices());
  ASSERT_EQ(publisher->Sent().size(), 1u);
  const auto sent = publisher->Sent()[0];
  EXPECT_EQ(sent.topic, "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1");
  EXPECT_EQ(sent.message.Type, "evt.balance_guard.eligible_devices_report");
  EXPECT_EQ(sent.message.Service, "balance_guard");
  EXPECT_EQ(sent.message.ValueType, "object");

  // Going from charger 12 to chargers 12 and 15 makes the list differ from the last one published,
  // so the next report has to send.
  manager->PutEligibleDevices(
      {dm::testing::NewTestLoadBalancingCapableCarCharger(12, base::SystemClock::Instance()),
       dm::testing::NewTestLoadBalancingCapableCarCharger(15, base::SystemClock::Instance())});
  fail = true;
  auto r = reporter->ReportEligibleDevices();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "balance_guard: failed to publish eligible devices report: mqtt: not connected");
  fail = false;
  ASSERT_TRUE(reporter->ReportEligibleDevices());
  // One message from the first report, one from the failed attempt, which the publisher records
  // too, and one from the retry. Had the reporter remembered the failed list as published, the
  // retry would have found no change and the count would be 2.
  EXPECT_EQ(publisher->Sent().size(), 3u);

  base::log::CapturingSink logs;
  // The list must change before the refresh: chargers 12 and 15 are already published, so an
  // unchanged list would attempt no publish and there would be no failure to log.
  manager->PutEligibleDevices({});
  fail = true;
  auto h = NewDeviceRefreshEventHandler(reporter);
  EXPECT_EQ(h.sub_id, "balance_guard_device_refresh_handler");
  EXPECT_TRUE(Offer(h, dm::newDevicesRefreshEvent()));
  EXPECT_TRUE(
      logs.Has("balance_guard: failed to report eligible devices", base::log::Level::kError));
}

// Counts its passes.
class CountingWatcher final : public Watcher {
 public:
  base::Result<void> Watch() override {
    ++passes;
    return {};
  }
  std::atomic<int> passes = 0;
};

TEST(Tasks, GuardReportAndWatcherAtTheirIntervals) {
  auto cfg = std::make_shared<testing::FakeConfigService>();
  auto manager = std::make_shared<testing::FakeManager>();
  auto loadwarden = std::make_shared<SwitchedLoadwarden>();
  auto publisher = std::make_shared<dm::testing::RecordingPublisher>();
  auto store = std::make_shared<dm::testing::FakeStore>();
  auto watcher = std::make_shared<CountingWatcher>();
  // Called twice, before and after the settings change. Each call makes a new reporter, which has
  // published nothing yet, over the same fakes.
  auto build = [&] {
    return Task(cfg, manager, loadwarden, NewReporter(publisher, manager), watcher, store);
  };

  auto tasks = build();
  ASSERT_EQ(tasks.size(), 3u);
  // The tests rely on the order guard, report, watcher. These are references into `tasks`, valid
  // only until the vector is assigned again.
  const auto &guard = tasks[0], &report = tasks[1], &watch = tasks[2];
  // Nothing was put in the settings, so the first two durations are the fallbacks of
  // "guard_interval" and "reporter_interval"; the third is the fixed kWatchInterval.
  EXPECT_EQ(guard.duration, 10s);
  EXPECT_EQ(report.duration, 30s);
  EXPECT_EQ(watch.duration, 10s);

  // The cycle waits for loadwarden and the store; the watcher for the store only.
  ASSERT_EQ(guard.voters.size(), 2u);
  ASSERT_EQ(watch.voters.size(), 1u);
  EXPECT_TRUE(report.voters.empty());
  // With this both conditions are off, since the store has not been set ready yet, and each voter
  // must refuse on its own.
  loadwarden->enabled = false;
  EXPECT_FALSE(guard.voters[0]());
  EXPECT_FALSE(guard.voters[1]());
  EXPECT_FALSE(watch.voters[0]());
  loadwarden->enabled = true;
  store->SetReady(true);
  EXPECT_TRUE(guard.voters[0]());
  EXPECT_TRUE(guard.voters[1]());
  EXPECT_TRUE(watch.voters[0]());

  // A direct handler call does not pass through the voters. The recorded false is the force flag
  // of the periodic cycle, unlike the true of an event.
  guard.handler();
  EXPECT_THAT(manager->Guards(), ElementsAre(false));
  // The manager has no eligible devices, yet a message goes out: an empty list still counts as new
  // when none was published before.
  report.handler();
  EXPECT_EQ(publisher->Sent().size(), 1u);
  watch.handler();
  EXPECT_EQ(watcher->passes, 1);

  base::log::CapturingSink logs;
  manager->FailNextGuard(base::Error("balance_guard: failed to ensure schedule spans"));
  guard.handler();
  EXPECT_TRUE(
      logs.Has("balance_guard: failed to perform balance guardianship", base::log::Level::kError));

  // Read when the list is built; a stored negative interval gives way to the fallback.
  cfg->Put(settings::kGuardInterval, 20s);
  cfg->Put(settings::kReporterInterval, -1s);
  // Drops the error logged by the failed cycle, so that the single entry expected below can come
  // only from building the list.
  logs.Clear();
  // The stored 20 s is used as it is, while -1 s gives way to the fallback of 30 s with one
  // warning naming the setting. From here on the tasks are reached by index, because guard, report
  // and watch referred to the old elements.
  tasks = build();
  EXPECT_EQ(tasks[0].duration, 20s);
  EXPECT_EQ(tasks[1].duration, 30s);
  ASSERT_EQ(logs.Entries().size(), 1u);
  EXPECT_EQ(logs.Entries()[0].level, base::log::Level::kWarning);
  const auto fields = logs.Entries()[0].fields;
  ASSERT_GE(fields.size(), 2u);
  EXPECT_EQ(fields[0].value, "balance_guard");
  EXPECT_EQ(fields[1].key, "setting");
  EXPECT_EQ(fields[1].value, "reporter_interval");
}

LW_BROKER_TESTS("*OverTheBroker.*");

// The watcher task over the real broker: a charging charger whose currents went stale is asked
// for fresh ones on its own meter topic; one that stopped charging is left alone.
TEST(WatcherOverTheBroker, AsksAChargingChargerForFreshCurrents) {
  auto rig = dm::testing::CommandRig::Start();
  // An ASSERT, not an EXPECT: the test has to stop here, because the rig is dereferenced further
  // down.
  ASSERT_TRUE(rig) << rig.error().Text();
  auto store = std::make_shared<dm::testing::FakeStore>();
  store->SetReady(true);
  const auto now = base::SystemClock::Instance().Now();
  auto charging =
      dm::testing::NewTestLoadBalancingCapableCarCharger(7, base::SystemClock::Instance());
  auto idle = dm::testing::NewTestLoadBalancingCapableCarCharger(8, base::SystemClock::Instance());
  // Both chargers get the same 10 A reading on "i1", one minute old and so past the 30 s after
  // which readings count as stale. Only the state differs, so it alone decides which one is asked.
  for (auto& [c, state] : {std::pair{charging, "charging"}, std::pair{idle, "ready_to_charge"}}) {
    c->recordState(dm::NewStateValue(state), now);
    c->recordCurrent(10, now.Add(-1min), 24h, "i1");
  }
  store->SetDevices({charging, idle});
  const auto env = base::NewSystemEnvironment();
  auto deviceWatcher = dm::NewWatcher((*rig)->mqtt, (*rig)->bus, store, *env);
  // The detector and both watchers are the real ones over the fake store. The fake manager and
  // publisher only complete the task list, since the guard and report tasks are not run here.
  auto watcher = NewWatcher(NewDetector(store, base::SystemClock::Instance()), store, deviceWatcher,
                            base::SystemClock::Instance());
  auto manager = std::make_shared<testing::FakeManager>();
  auto tasks = Task(std::make_shared<testing::FakeConfigService>(), manager,
                    std::make_shared<SwitchedLoadwarden>(),
                    NewReporter(std::make_shared<dm::testing::RecordingPublisher>(), manager),
                    watcher, store);

  base::log::CapturingSink logs;
  ASSERT_TRUE(tasks[2].voters[0]());
  tasks[2].handler();
  auto commands = (*rig)->adapter->Commands();
  // A request to the idle charger 8 would make this two; the topic below confirms that the one
  // command is addressed to charger 7.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].topic, "pt:j1/mt:cmd" + dm::testing::ServiceAddress(7, "meter_elec"));
  EXPECT_EQ(commands[0].type, "cmd.meter_ext.get_report");
  // A failed pass is logged and not returned, so the absence of a log entry is checked as well as
  // the command.
  EXPECT_EQ(logs.Count("balance guard watcher"), 0);
}

}  // namespace
}  // namespace loadwarden::balanceguard
