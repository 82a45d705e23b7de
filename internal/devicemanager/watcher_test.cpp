/*
 * Checks when the watcher asks a device for a reading, what it sends, how it counts silence and
 * how it stops. Most tests share a fixture with a fake clock, a FakeStore for the device list and
 * a CommandRig whose adapter logs commands and confirms them or stays silent. A test prepares
 * readings, sets the devices, runs a pass and compares the commands seen. Ages are made on the
 * fake clock, but waits for a confirmation run in real time, hence the two device timeouts. The
 * stop test needs no broker and uses a RecordingPublisher and the system clock instead.
 */
#include "internal/devicemanager/watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/testing/environment.h"
#include "brackenfold/task/manager.h"
#include "internal/devicemanager/kinds.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_adapter.h"
#include "internal/devicemanager/testing/fake_store.h"
#include "internal/devicemanager/testing/recording_publisher.h"

namespace loadwarden::devicemanager {
namespace {

using namespace std::chrono_literals;
using testing::CommandRig;
using testing::FakeAdapter;
using testing::FakeStore;

// A confirmation may take long on a loaded machine: an answered request gets a generous bound.
// Tests of unanswered requests switch to the short one, which they wait out each time.
constexpr auto kWatchConfirmTimeout = 20s;
// Real time, spent once per unanswered request: the eleven of TimeOutsDoNotEndThePass take a
// little over a second.
constexpr auto kWatchTimeout = 100ms;
// Far longer than the age of any reading recorded with it, which is 1 h at most, so retention
// plays no part in what counts as old.
constexpr auto kWatchRetention = 48h;

// A main meter with only the plain report in "W": it measures power and nothing else.
std::shared_ptr<Meter> PowerOnlyMeter(std::int64_t id, const base::Clock& clock) {
  // With "W" as the only unit and no extended report, a pass sends at most one command for this
  // meter, so the back-off tests can simply count commands.
  auto service = testing::InventoryService({"cmd.meter.get_report", "evt.meter.report"},
                                           {{"sup_units", {"W"}}});
  auto m = newMeter(testing::InventoryDevice(id, "Power meter", {{"meter_elec", service}}),
                    DeviceTypeMainMeter);
  m->initializeState({.clock = clock});
  return std::dynamic_pointer_cast<Meter>(m);
}

// A meter that measures only the phase current "i1", through the extended report.
std::shared_ptr<Meter> CurrentOnlyMeter(std::int64_t id, const base::Clock& clock) {
  // Serves as the meter that cannot be asked for power: it offers no "sup_units" and its extended
  // report lists nothing but "i1".
  auto service = testing::InventoryService({"cmd.meter_ext.get_report", "evt.meter_ext.report"},
                                           {{"sup_extended_vals", {"i1"}}});
  auto m = newMeter(testing::InventoryDevice(id, "Current meter", {{"meter_elec", service}}),
                    DeviceTypeMainMeter);
  m->initializeState({.clock = clock});
  return std::dynamic_pointer_cast<Meter>(m);
}

// Names the one reading a case makes old, so that a command can be traced to its cause. kI2 ages a
// single phase while the other two stay fresh.
enum class Reading { kNone, kPower, kEnergy, kI2, kState, kMismatch };

// Every reading of the device at `now`, its state too when it is a controller, except `stale`,
// which is `age` old; kMismatch starts a state mismatch `age` ago that still shows now.
void Prepare(Meter& m, base::Time now, Reading stale = Reading::kNone, base::Duration age = {}) {
  // The age is subtracted from `now` and the clock stays where it is, so the remaining readings
  // have an age of exactly zero.
  auto at = [&](Reading r) { return r == stale ? now.Add(-age) : now; };
  m.recordPower(100, at(Reading::kPower), kWatchRetention);
  m.recordEnergy(1, at(Reading::kEnergy), kWatchRetention);
  m.recordCurrent(1, now, kWatchRetention, "i1");
  m.recordCurrent(1, at(Reading::kI2), kWatchRetention, "i2");
  m.recordCurrent(1, now, kWatchRetention, "i3");
  // Thermostats and chargers are controllers as well as meters; a plain meter has no state to
  // record and is done here.
  auto* c = dynamic_cast<Controller*>(&m);
  if (!c) return;
  c->recordState(NewStateValue("idle"), at(Reading::kState));
  if (stale == Reading::kMismatch) {
    // The first call sets when the mismatch began, and the second must not move that. If it did,
    // the mismatch would look brand new and the 5 min case would send nothing.
    c->recordStateMismatch(true, now.Add(-age));
    // The meter goes on reporting power while the mismatch lasts.
    c->recordStateMismatch(true, now);
  }
}

// The clock the watcher measures with is also the one the devices stamp their time-outs by.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rig = CommandRig::Start();
    // A fatal failure in SetUp keeps the test body from running, so no test gets to use an empty
    // rig_.
    ASSERT_TRUE(rig) << rig.error().Text();
    rig_ = std::move(*rig);
    UseTimeout(kWatchConfirmTimeout);
  }

  // Builds a new watcher because the timeout is fixed at construction. Store, rig and clock stay,
  // and the time-out counts are on the devices, so a test may switch midway without losing them.
  // No thread may still be using the old watcher.
  void UseTimeout(base::Duration timeout) {
    WatcherConfig cfg;
    cfg.DeviceTimeout = timeout;
    watcher_ =
        newWatcher(commandExecutor(rig_->mqtt, rig_->bus, serviceStop_), store_, cfg, *clock_);
  }

  base::Time Now() const { return clock_->Now(); }
  FakeAdapter& Adapter() { return *rig_->adapter; }

  // The commands of one Watch pass, each as "<type> <value>".
  std::vector<std::string> Pass() {
    // The adapter's log grows over the whole test, so only entries past this size belong to the
    // pass.
    const auto before = Adapter().Commands().size();
    // Success is expected of silent devices too, since a pass forgives time-outs. Tests of a
    // failing pass call Watch themselves.
    EXPECT_TRUE(watcher_->Watch({}));
    std::vector<std::string> out;
    auto commands = Adapter().Commands();
    for (auto i = before; i < commands.size(); ++i)
      out.push_back(commands[i].type + " " + commands[i].value);
    return out;
  }

  // Moves only when a test advances it, so the ages stay exact however slowly the machine runs.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(
      base::Time::Date(2024, 3, 5, 14, 0, 0, 0, base::Zone::UTC()));
  base::StopSignal serviceStop_;  // never requested here
  std::unique_ptr<CommandRig> rig_;
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<Watcher> watcher_;
};

LW_BROKER_TESTS("WatcherTest.*:WatcherConcurrencyTest.*");

const std::string kPower = "cmd.meter_ext.get_report p_import";
const std::string kEnergy = "cmd.meter_ext.get_report e_import";
const std::string kCurrents = "cmd.meter_ext.get_report i1,i2,i3";

// Rows come mostly in pairs that bracket an interval: just below it nothing is sent, at exactly
// the interval one command is. As everything else on the device is fresh, an extra command for
// another reading fails the comparison too.
TEST_F(WatcherTest, StalenessBoundariesPerKind) {
  auto mainMeter = [this] { return testing::NewTestMeter(1, *clock_); };
  auto otherMeter = [this] {
    // Any type other than DeviceTypeMainMeter gets the longer intervals, for example 30 min
    // instead of 5 min for power.
    return testing::NewTestMeter(2, *clock_, DeviceTypePotentialMainMeter);
  };
  auto thermostat = [this] {
    // The cast to Meter gives all factories one return type; Prepare finds the controller side
    // again with its dynamic_cast.
    return std::shared_ptr<Meter>(testing::NewTestRoomThermostat(3, *clock_));
  };
  auto charger = [this] { return std::shared_ptr<Meter>(testing::NewTestCarCharger(7, *clock_)); };
  auto balancing = [this] {
    // Must count as a car charger in watchState. Otherwise the 24 h interval would apply and its
    // row at 3 h would send nothing.
    return std::shared_ptr<Meter>(testing::NewTestLoadBalancingCapableCarCharger(8, *clock_));
  };
  using R = Reading;
  struct Case {
    std::string name;
    std::function<std::shared_ptr<Meter>()> device;
    Reading stale;
    base::Duration age;
    std::vector<std::string> expected;
  };
  // The trailing space belongs there: Pass joins type and value with a space, and the value is
  // empty for this command.
  const std::string kState = "cmd.state.get_report ";
  // In the mismatch rows the state was recorded just now, so a command can come only from the
  // mismatch. The thermostat row shows that other controllers do not react to one.
  for (const auto& [name, device, stale, age, expected] : std::vector<Case>{
           {"main meter power 4m59s", mainMeter, R::kPower, 4min + 59s, {}},
           {"main meter power 5m", mainMeter, R::kPower, 5min, {kPower}},
           {"other meter power 29m59s", otherMeter, R::kPower, 29min + 59s, {}},
           {"other meter power 30m", otherMeter, R::kPower, 30min, {kPower}},
           {"main meter energy 19m59s", mainMeter, R::kEnergy, 19min + 59s, {}},
           {"main meter energy 20m", mainMeter, R::kEnergy, 20min, {kEnergy}},
           {"other meter energy 44m59s", otherMeter, R::kEnergy, 44min + 59s, {}},
           {"other meter energy 45m", otherMeter, R::kEnergy, 45min, {kEnergy}},
           {"main meter i2 4m59s", mainMeter, R::kI2, 4min + 59s, {}},
           // One request for all phases, although only "i2" is old.
           {"main meter i2 5m", mainMeter, R::kI2, 5min, {kCurrents}},
           {"other meter i2 29m59s", otherMeter, R::kI2, 29min + 59s, {}},
           {"other meter i2 30m", otherMeter, R::kI2, 30min, {kCurrents}},
           {"thermostat state 23h", thermostat, R::kState, 23h, {}},
           {"thermostat state 24h", thermostat, R::kState, 24h, {"cmd.mode.get_report "}},
           {"charger state 2h59m", charger, R::kState, 2h + 59min, {}},
           {"charger state 3h", charger, R::kState, 3h, {kState}},
           {"balancing charger state 3h", balancing, R::kState, 3h, {kState}},
           {"charger mismatch 4m", charger, R::kMismatch, 4min, {}},
           {"charger mismatch 5m", charger, R::kMismatch, 5min, {kState}},
           {"thermostat mismatch 5m", thermostat, R::kMismatch, 5min, {}},
       }) {
    SCOPED_TRACE(name);
    // A new device for each row, so no reading or count carries over from the row before.
    auto d = device();
    Prepare(*d, Now(), stale, age);
    store_->SetDevices({d});
    EXPECT_EQ(Pass(), expected);
  }
}

// First a meter with no readings at all, whose zero times count as old, then one whose readings
// are old in part.
TEST_F(WatcherTest, OldReadingsAreAskedForOneAfterTheOther) {
  auto meter = testing::NewTestMeter(1, *clock_);
  store_->SetDevices({meter});
  // Never reported: old enough.
  EXPECT_EQ(Pass(), (std::vector{kPower, kEnergy, kCurrents}));

  // Power and energy old: two requests, although one extended report could carry both.
  Prepare(*meter, Now().Add(-1h));
  // Prepare made everything an hour old. Recording the phases again at the present time leaves
  // only power (limit 5 min) and energy (limit 20 min) to ask for.
  for (auto phase : {"i1", "i2", "i3"}) meter->recordCurrent(1, Now(), kWatchRetention, phase);
  EXPECT_EQ(Pass(), (std::vector{kPower, kEnergy}));
}

// Puts the counts on the device directly and probes the steps with the default threshold of 3: 2
// time-outs still pause for 5 min, 3 and 5 for 45 min, 6 for 24 h, and 9 for no longer than that.
TEST_F(WatcherTest, BackoffLadderOfUnansweredRequests) {
  struct Case {
    int timeouts;
    base::Duration ago;  // since the last of them
    bool asked;
  };
  for (auto [timeouts, ago, asked] : {
           Case{2, 4min, false},
           Case{2, 5min, true},
           Case{3, 44min + 59s, false},
           Case{3, 45min, true},
           Case{5, 45min, true},
           Case{6, 23h + 59min, false},
           Case{6, 24h, true},
           Case{9, 24h, true},
       }) {
    SCOPED_TRACE(::testing::Message() << timeouts << " time-outs");
    auto meter = PowerOnlyMeter(1, *clock_);  // its power never reported, so always old enough
    // All time-outs are stamped with the same fake time, so after the Advance the last of them is
    // exactly `ago` old.
    for (int i = 0; i < timeouts; ++i) meter->recordPowerTimeout();
    clock_->Advance(ago);
    store_->SetDevices({meter});
    EXPECT_EQ(Pass().size(), asked ? 1u : 0u);
  }
}

// Here the count grows through requests that really go unanswered, which also shows that a pass
// held back by the pause counts nothing.
TEST_F(WatcherTest, UnansweredRequestsClimbTheLadder) {
  UseTimeout(kWatchTimeout);
  Adapter().SetAnswer(FakeAdapter::Answer::kNever);
  auto meter = PowerOnlyMeter(1, *clock_);
  store_->SetDevices({meter});
  struct Step {
    base::Duration advance;
    bool asked;
    int timeouts;  // afterwards
  };
  // On the fake clock: asked at 0 min (1 time-out), held at 4, asked at 5 (2) and at 10 (3). The
  // third raises the pause to 45 min, so it is held at 54 and asked at 55 (4).
  for (auto [advance, asked, timeouts] : {
           Step{0s, true, 1},
           Step{4min, false, 1},
           Step{1min, true, 2},
           Step{5min, true, 3},
           Step{44min, false, 3},
           Step{1min, true, 4},
       }) {
    clock_->Advance(advance);
    EXPECT_EQ(Pass(), asked ? std::vector<std::string>{"cmd.meter.get_report W"}
                            : std::vector<std::string>{});
    EXPECT_EQ(meter->PowerTimeouts(), timeouts);
  }
}

// All three devices are silent meters and two are controllers as well: 3 times 3 measurements plus
// 2 states make 11 commands, with every meter request ahead of the first state request.
TEST_F(WatcherTest, TimeOutsDoNotEndThePass) {
  UseTimeout(kWatchTimeout);
  Adapter().SetAnswer(FakeAdapter::Answer::kNever);
  auto meter = testing::NewTestMeter(1, *clock_);
  auto thermostat = testing::NewTestRoomThermostat(3, *clock_);
  auto charger = testing::NewTestCarCharger(7, *clock_);
  store_->SetDevices({meter, thermostat, charger});

  auto commands = Pass();

  EXPECT_EQ(commands, (std::vector{kPower, kEnergy, kCurrents, kPower, kEnergy, kCurrents, kPower,
                                   kEnergy, kCurrents, std::string("cmd.mode.get_report "),
                                   std::string("cmd.state.get_report ")}));
  for (const std::shared_ptr<Meter>& m :
       {meter, std::shared_ptr<Meter>(thermostat), std::shared_ptr<Meter>(charger)}) {
    // One of each, not three of one: the kinds are counted apart, so a power time-out does not
    // hold back the energy request that follows it.
    EXPECT_EQ(m->PowerTimeouts(), 1);
    EXPECT_EQ(m->EnergyTimeouts(), 1);
    EXPECT_EQ(m->CurrentTimeouts(), 1);
  }
  EXPECT_EQ(thermostat->StateTimeouts(), 1);
  EXPECT_EQ(charger->StateTimeouts(), 1);
}

// A failed publish, unlike silence, ends the pass with an error that names the stage and the
// device, and leaves the counts alone. One row fails at the first meter, the other at the first
// controller.
TEST_F(WatcherTest, PublishFailureEndsThePass) {
  // The transport refuses a topic with a wildcard before anything reaches the broker.
  auto badMeter = [this] {
    auto service = testing::MeterService();
    service.Addr = "/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:+_0";
    auto m = newMeter(testing::InventoryDevice(5, "Meter", {{"meter_elec", service}}),
                      DeviceTypeMainMeter);
    m->initializeState({.clock = *clock_});
    return std::dynamic_pointer_cast<Meter>(m);
  };
  // Its meter service keeps a valid address; only the thermostat service has the wildcard, so it
  // is the state request that fails.
  auto badThermostat = [this] {
    auto service = testing::ModeService();
    service.Addr = "/rt:dev/rn:zigbee/ad:1/sv:thermostat/ad:#";
    auto d = testing::InventoryDevice(
        6, "Thermostat", {{"meter_elec", testing::MeterService()}, {"thermostat", service}});
    auto t = newRoomThermostat(d, d, "heat", "off");
    t->initializeState({.clock = *clock_});
    return std::dynamic_pointer_cast<Controller>(t);
  };

  struct Case {
    std::string name;
    std::function<Devices()> devices;
    std::string error;
  };
  // In the first row nothing was ever reported, so the bad meter's power request is the first one
  // sent. The expected texts are prefixes that end where the transport's own reason begins.
  for (const auto& [name, devices, error] : std::vector<Case>{
           {"first meter",
            [&] {
              return Devices{badMeter(), testing::NewTestMeter(1, *clock_),
                             testing::NewTestRoomThermostat(3, *clock_)};
            },
            "watcher: failed to refresh meters: watcher: failed to refresh power measurement for "
            "a meter 5: executor: failed to publish the command cmd.meter_ext.get_report to a "
            "topic pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:+_0: "},
           {"first controller",
            [&] {
              auto t = badThermostat();
              // The measurements are fresh and only the state is past its 24 h, so the pass sends
              // nothing for the meters and gets as far as the controllers.
              Prepare(*t, Now(), Reading::kState, 25h);
              auto other = testing::NewTestRoomThermostat(3, *clock_);
              Prepare(*other, Now(), Reading::kState, 25h);
              return Devices{t, other};
            },
            "watcher: failed to refresh controllers: watcher: failed to refresh state measurement "
            "for a controller 6: executor: failed to publish the command cmd.mode.get_report to a "
            "topic pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:thermostat/ad:#: "},
       }) {
    SCOPED_TRACE(name);
    // Called once and kept: each call builds new devices, and the counts checked below must come
    // from the ones the store was given.
    auto list = devices();
    store_->SetDevices(list);
    const auto before = Adapter().Commands().size();

    auto r = watcher_->Watch({});

    ASSERT_FALSE(r);
    EXPECT_FALSE(IsCommandTimeout(r.error()));
    EXPECT_TRUE(r.error().Text().starts_with(error)) << r.error().Text();
    // No further device was visited: the next, answered request is the first command since.
    auto marker = testing::NewTestMeter(42, *clock_);
    EXPECT_TRUE(watcher_->RefreshPowerMeasurement(*marker));
    EXPECT_EQ(Adapter().Commands().size(), before + 1);
    for (const auto& d : list) {
      // A controller is a meter too, so this cast holds for the thermostats in the lists as well.
      auto m = std::dynamic_pointer_cast<Meter>(d);
      EXPECT_EQ(m->PowerTimeouts(), 0);
      if (auto c = std::dynamic_pointer_cast<Controller>(d)) {
        EXPECT_EQ(c->StateTimeouts(), 0);
      }
    }
  }
}

// Direct refreshes check neither age nor back-off: each row sends at once, waits out the short
// timeout, fails with a recognisable time-out and raises its own count to 1. The amperage and
// state rows share one charger, yet each sees only its own count.
TEST_F(WatcherTest, DirectRefreshes) {
  UseTimeout(kWatchTimeout);
  Adapter().SetAnswer(FakeAdapter::Answer::kNever);
  auto meter = testing::NewTestMeter(1, *clock_);
  auto charger = testing::NewTestLoadBalancingCapableCarCharger(7, *clock_);

  struct Case {
    std::string name;
    std::function<base::Result<void>()> refresh;
    // A function rather than a number, because the count has to be read after the refresh, not
    // while the table is built.
    std::function<int()> timeouts;
    std::string error;
  };
  for (const auto& [name, refresh, timeouts, error] : std::vector<Case>{
           {"power", [&] { return watcher_->RefreshPowerMeasurement(*meter); },
            [&] { return meter->PowerTimeouts(); },
            "watcher: failed to refresh power measurement for a meter 1: "},
           {"energy", [&] { return watcher_->RefreshEnergyMeasurement(*meter); },
            [&] { return meter->EnergyTimeouts(); },
            "watcher: failed to refresh energy measurement for a meter 1: "},
           {"amperage", [&] { return watcher_->RefreshAmperageMeasurements(*charger); },
            [&] { return charger->CurrentTimeouts(); },
            "watcher: failed to refresh amperage measurement for a meter 7: "},
           {"state", [&] { return watcher_->RefreshControllerState(*charger); },
            [&] { return charger->StateTimeouts(); },
            "watcher: failed to refresh state measurement for a controller 7: "},
       }) {
    SCOPED_TRACE(name);
    auto r = refresh();
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsCommandTimeout(r.error()));
    EXPECT_TRUE(r.error().Text().starts_with(error + "executor: failed to observe the result"))
        << r.error().Text();
    EXPECT_EQ(timeouts(), 1);
  }

  // A measurement the meter cannot make: nothing is sent, nothing counted, and it is no success.
  auto currentOnly = CurrentOnlyMeter(5, *clock_);
  const auto before = Adapter().Commands().size();
  auto r = watcher_->RefreshPowerMeasurement(*currentOnly);
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsCommandTimeout(r.error()));
  EXPECT_EQ(r.error().Text(),
            "watcher: failed to refresh power measurement for a meter 5: executor: no command to "
            "execute");
  EXPECT_EQ(currentOnly->PowerTimeouts(), 0);

  // The next, answered request is the first command the adapter saw since.
  UseTimeout(kWatchConfirmTimeout);
  Adapter().SetAnswer(FakeAdapter::Answer::kConfirm);
  // The meter's power time-out from the table above is still on record and the clock has not
  // moved, so a pass would hold back here; a direct refresh does not.
  EXPECT_TRUE(watcher_->RefreshPowerMeasurement(*meter));
  EXPECT_EQ(Adapter().Commands().size(), before + 1);
}

// Calls the task's function directly, which runs one pass on this thread without a task manager or
// a five-minute wait.
TEST_F(WatcherTest, TaskRunsEveryFiveMinutesAndLogsAFailedPass) {
  auto task = TaskWatcher(watcher_);
  EXPECT_EQ(task.duration, 5min);
  EXPECT_TRUE(task.voters.empty());

  auto service = testing::MeterService();
  service.Addr = "/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:+_0";
  auto bad = newMeter(testing::InventoryDevice(5, "Meter", {{"meter_elec", service}}),
                      DeviceTypeMainMeter);
  bad->initializeState({.clock = *clock_});
  store_->SetDevices({bad});
  // Has to exist before the pass runs, or the log line would be missed.
  base::log::CapturingSink logs;
  task.stoppable({});
  auto entries = logs.Entries();
  ASSERT_EQ(logs.Count("watcher: failed to watch devices"), 1);
  for (const auto& e : entries) {
    // Other parts may log during the pass as well, so their entries are skipped rather than taken
    // for a failure.
    if (e.message != "watcher: failed to watch devices") continue;
    EXPECT_EQ(e.level, base::log::Level::kError);
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0].key, "error");
    EXPECT_TRUE(e.fields[0].value.starts_with("watcher: failed to refresh meters: "));
  }
}

// PowerInterval is set beforehand to show that a caller's value survives. The back-off is probed
// on both sides of its steps, at 2 and 3 and again at 5 and 6.
TEST(WatcherConfigTest, Defaults) {
  WatcherConfig cfg;
  cfg.PowerInterval = 1min;
  cfg.setDefaults();
  EXPECT_EQ(cfg.DeviceTimeout, 30s);
  EXPECT_EQ(cfg.StateInterval, 24h);
  EXPECT_EQ(cfg.MismatchedStateInterval, 5min);
  EXPECT_EQ(cfg.CarChargerStateInterval, 3h);
  EXPECT_EQ(cfg.MainMeterPowerInterval, 5min);
  EXPECT_EQ(cfg.MainMeterEnergyInterval, 20min);
  EXPECT_EQ(cfg.MainMeterCurrentInterval, 5min);
  EXPECT_EQ(cfg.PowerInterval, 1min);
  EXPECT_EQ(cfg.EnergyInterval, 45min);
  EXPECT_EQ(cfg.CurrentInterval, 30min);
  EXPECT_EQ(cfg.getBackoff(2), 5min);
  EXPECT_EQ(cfg.getBackoff(3), 45min);
  EXPECT_EQ(cfg.getBackoff(5), 45min);
  EXPECT_EQ(cfg.getBackoff(6), 24h);
}

// Adds nothing to the fixture but a name of its own, which the broker test list above mentions
// separately.
class WatcherConcurrencyTest : public WatcherTest {};

// The guards' direct refreshes overlap a pass, also for the same device.
TEST_F(WatcherConcurrencyTest, DirectRefreshesDuringAPass) {
  auto meter = testing::NewTestMeter(1, *clock_);
  auto charger = testing::NewTestLoadBalancingCapableCarCharger(7, *clock_);
  store_->SetDevices({meter, charger});
  {
    std::jthread pass([&] { EXPECT_TRUE(watcher_->Watch({})); });
    std::jthread guards([&] {
      for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(watcher_->RefreshPowerMeasurement(*meter));
        EXPECT_TRUE(watcher_->RefreshAmperageMeasurements(*charger));
      }
    });
  }
  // Replaces watcher_, which both threads above were using. That is sound only because the
  // jthreads join at the end of their block; the switch must stay outside it.
  UseTimeout(kWatchTimeout);
  Adapter().SetAnswer(FakeAdapter::Answer::kNever);
  {
    // The same silence gives two results: the pass forgives its time-outs and succeeds, while the
    // direct call reports its own as an error.
    std::jthread pass([&] { EXPECT_TRUE(watcher_->Watch({})); });
    std::jthread guard([&] { EXPECT_FALSE(watcher_->RefreshPowerMeasurement(*meter)); });
  }
  // The pass may find the guard's time-out first and hold back.
  EXPECT_GE(meter->PowerTimeouts(), 1);
  // The guard's request is always counted, which gives the lower bound. The pass asks this meter
  // for power at most once, so it adds no more than one.
  EXPECT_LE(meter->PowerTimeouts(), 2);
}

// No device ever answers: each request would wait the full 30 s, and a pass over every meter
// would hold the service's stop for half an hour.
TEST(WatcherStopTest, APassOverSilentDevicesEndsWhenTheTaskManagerStops) {
  // Without a hook each publish succeeds, but no confirming event ever follows, so a request waits
  // until its timeout or a stop.
  auto publisher = std::make_shared<testing::RecordingPublisher>();
  auto store = std::make_shared<FakeStore>();
  // Kept by name because its time-out count is checked at the end; as the first device in the list
  // it is the one whose request gets interrupted.
  auto first = testing::NewTestMeter(1, base::SystemClock::Instance());
  Devices devices{first};
  for (std::int64_t id = 2; id <= 20; ++id)
    devices.push_back(testing::NewTestMeter(id, base::SystemClock::Instance()));
  store->SetDevices(devices);
  // Never requested in this test: the stop has to reach the waiting request through the token that
  // the task manager hands to Watch.
  base::StopSignal serviceStop;
  auto watcher = newWatcher(
      commandExecutor(publisher,
                      brackenfold::event::NewManager(base::testing::SystemEnvironment(), 10),
                      serviceStop),
      store, WatcherConfig{}, base::SystemClock::Instance());
  auto env = base::NewSystemEnvironment();
  auto tasks = brackenfold::task::NewManager({TaskWatcher(watcher)}, *env);
  ASSERT_TRUE(tasks->Start());
  // Without this wait the stop could come before any request was sent, and the test would not show
  // that a waiting request is cut short.
  ASSERT_TRUE(publisher->WaitForSent(1, 20s));

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(tasks->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);  // the request alone waits 30 s
  EXPECT_EQ(publisher->Sent().size(), 1u);                    // no further device was asked
  // The request was cut short by the stop, not left unanswered by the meter.
  EXPECT_EQ(first->PowerTimeouts(), 0);
}

}  // namespace
}  // namespace loadwarden::devicemanager
