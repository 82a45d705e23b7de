#include "internal/devicemanager/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "base/testing/environment.h"
#include "brackenfold/config/testing/fake_settings.h"
#include "internal/devicemanager/events.h"
#include "internal/devicemanager/kinds.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_adapter.h"
#include "internal/devicemanager/testing/recording_publisher.h"
#include "trelkit/testing/broker.h"

namespace loadwarden::devicemanager {
namespace {

using namespace std::chrono_literals;
using testing::CommandRig;
using testing::FakeAdapter;
using trelkit::testing::Eventually;

// A confirmation may take long on a loaded machine: an answered command gets a generous bound.
// Tests of unconfirmed commands switch to the short one, which they wait out each time.
constexpr auto kConfirmTimeout = 20s;
constexpr auto kTimeout = 250ms;

// A controller over the test inventory with services of its own.
std::shared_ptr<LoadBalancingCapableCarCharger> Charger(std::int64_t id, std::string adapter,
                                                        std::string chargepointAddress = "") {
  auto chargepoint = testing::ChargepointService();
  chargepoint.Addr = std::move(chargepointAddress);
  auto d = newLoadBalancingCapableCarCharger(testing::InventoryDevice(
      id, "Charger", {{"meter_elec", testing::MeterService()}, {"chargepoint", chargepoint}},
      std::move(adapter)));
  d->initializeState({.clock = base::SystemClock::Instance()});
  return std::dynamic_pointer_cast<LoadBalancingCapableCarCharger>(d);
}

// Hands the command to the transport and returns only once the adapter confirmed it, so the
// confirmation is published while the command is still being published.
std::shared_ptr<trelkit::Publisher> ConfirmBeforeReturning(
    std::shared_ptr<trelkit::Publisher> inner, const FakeAdapter& adapter) {
  return std::make_shared<testing::RecordingPublisher>(
      [inner = std::move(inner), &adapter](std::string_view topic,
                                           const trelkit::TrelMessage& msg) {
        const int before = adapter.Confirmed();
        auto r = inner->PublishToTopic(topic, msg, trelkit::Delivery::kNow);
        EXPECT_TRUE(Eventually([&] { return adapter.Confirmed() > before; }));
        return r;
      });
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rig = CommandRig::Start();
    ASSERT_TRUE(rig) << rig.error().Text();
    rig_ = std::move(*rig);
    UseTimeout(kConfirmTimeout);
  }

  void UseTimeout(base::Duration timeout) {
    ManagerConfig cfg;
    cfg.DeviceTimeout = timeout;
    cfg.CloudDeviceTimeout = timeout;
    manager_ = newManager(Executor(), cfg, base::SystemClock::Instance());
  }

  commandExecutor Executor() const { return commandExecutor(rig_->mqtt, rig_->bus, serviceStop_); }
  FakeAdapter& Adapter() { return *rig_->adapter; }

  base::StopSignal serviceStop_;  // never requested here
  std::unique_ptr<CommandRig> rig_;
  std::shared_ptr<Manager> manager_;
};

LW_BROKER_TESTS("ManagerTest.*:ManagerConcurrencyTest.*");

// Each operation of the manager on a device that can carry it out.
struct Operation {
  std::string name;
  std::function<std::shared_ptr<Controller>()> device;
  std::function<base::Result<void>(Manager&, Controller&)> run;
  std::string type;   // the command sent
  std::string error;  // the manager's own text, up to the cause
};

// A load-balancing charger that charges, since long before the start-up hold-off: its adapter
// confirms what it is sent.
std::shared_ptr<LoadBalancingCapableCarCharger> ChargingCharger() {
  auto c = testing::NewTestLoadBalancingCapableCarCharger(7, base::SystemClock::Instance());
  c->recordState(NewStateValue("charging"),
                 base::SystemClock::Instance().Now().Add(-std::chrono::hours(1)));
  return c;
}

std::vector<Operation> Operations() {
  auto charger = [] { return ChargingCharger(); };
  auto balancing = [](Controller& c) -> LoadBalancingCapableCarCharger& {
    return dynamic_cast<LoadBalancingCapableCarCharger&>(c);
  };
  return {
      {"scale up", charger, [](Manager& m, Controller& c) { return m.ScaleUpController(c); },
       "cmd.charge.start", "manager: failed to scale up controller Charger (7)"},
      {"scale down", [] { return testing::NewTestWaterBoiler(8, base::SystemClock::Instance()); },
       [](Manager& m, Controller& c) { return m.ScaleDownController(c); }, "cmd.mode.set",
       "manager: failed to scale down controller Water heater (8)"},
      {"revert", [] { return testing::NewTestBinarySwitch(9, base::SystemClock::Instance()); },
       [](Manager& m, Controller& c) { return m.RevertController(c, NewBinaryStateValue(true)); },
       "cmd.binary.set", "manager: failed to turn off controller Switch (9)"},
      {"balance", charger,
       [=](Manager& m, Controller& c) { return m.BalanceLoad(balancing(c), 16); },
       "cmd.current_session.set_current", "manager: failed to load balance controller Charger (7)"},
      {"phase mode", charger,
       [=](Manager& m, Controller& c) { return m.SetPhaseMode(balancing(c), PhaseMode("NL1")); },
       "cmd.phase_mode.set", "manager: failed to set phase mode of controller Charger (7)"},
  };
}

TEST_F(ManagerTest, ConfirmedCommandSucceedsAndClearsTheLadder) {
  for (const auto& op : Operations()) {
    SCOPED_TRACE(op.name);
    auto c = op.device();
    c->recordControlTimeout();
    c->recordControlTimeout();
    const auto before = Adapter().Commands().size();

    ASSERT_TRUE(op.run(*manager_, *c));

    auto commands = Adapter().Commands();
    ASSERT_EQ(commands.size(), before + 1);
    EXPECT_EQ(commands.back().type, op.type);
    EXPECT_EQ(commands.back().topic, commandTopic(c->ControllerAddress()));
    EXPECT_EQ(c->ControlTimeouts(), 0);
    EXPECT_TRUE(c->ControlTimeoutAt().IsZero());
    EXPECT_FALSE(manager_->ShouldBackoff(*c, CommandKind::kOther));
  }
}

TEST_F(ManagerTest, UnconfirmedCommandIsCountedAndReportedAsTimeout) {
  UseTimeout(kTimeout);
  Adapter().SetAnswer(FakeAdapter::Answer::kNever);
  for (const auto& op : Operations()) {
    SCOPED_TRACE(op.name);
    auto c = op.device();
    auto r = op.run(*manager_, *c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsCommandTimeout(r.error()));
    EXPECT_EQ(r.error().Text(),
              op.error + ": executor: failed to observe the result of the command " + op.type +
                  " sent to a topic " + commandTopic(c->ControllerAddress()) +
                  ": executor: timeout while waiting for command response");
    EXPECT_EQ(c->ControlTimeouts(), 1);
    EXPECT_FALSE(c->ControlTimeoutAt().IsZero());
    EXPECT_TRUE(manager_->ShouldBackoff(*c, CommandKind::kOther));
  }
}

// An idle charger's adapter confirms no current or phase command until the car charges: such a
// command is sent without a wait (the time-out here would outlast the test's) and counts no
// time-out. Unconfirmed commands to a charging charger climb the ladder, which holds back every
// command but a lowering.
TEST_F(ManagerTest, AnIdleChargersCommandWaitsForNothingAndALoweringForNoLadder) {
  UseTimeout(std::chrono::minutes(10));
  Adapter().SetAnswer(FakeAdapter::Answer::kNever);
  auto idle = testing::NewTestLoadBalancingCapableCarCharger(7, base::SystemClock::Instance());
  for (auto r : {manager_->BalanceLoad(*idle, 16), manager_->SetPhaseMode(*idle, PhaseMode("NL1"))})
    EXPECT_TRUE(!r && IsCommandTimeout(r.error()));
  EXPECT_TRUE(Eventually([&] { return Adapter().Commands().size() == 2; }, 20s));
  EXPECT_EQ(idle->ControlTimeouts(), 0);
  EXPECT_FALSE(manager_->ShouldBackoff(*idle, CommandKind::kOther));

  UseTimeout(kTimeout);
  auto charging = ChargingCharger();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(manager_->BalanceLoad(*charging, 16));
  EXPECT_TRUE(manager_->ShouldBackoff(*charging, CommandKind::kOther));
  EXPECT_FALSE(manager_->ShouldBackoff(*charging, CommandKind::kLowering));
}

TEST_F(ManagerTest, LateConfirmationIsNotSeenByTheCommand) {
  UseTimeout(kTimeout);
  Adapter().SetAnswer(FakeAdapter::Answer::kConfirmLate, kTimeout + 100ms);
  auto charger = testing::NewTestCarCharger(7, base::SystemClock::Instance());

  auto r = manager_->ScaleUpController(*charger);

  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCommandTimeout(r.error()));
  EXPECT_TRUE(Eventually([&] { return Adapter().Confirmed() == 1; }));
  EXPECT_EQ(charger->ControlTimeouts(), 1);
}

TEST_F(ManagerTest, ConfirmationDuringThePublishCompletesTheCommand) {
  ManagerConfig cfg;
  cfg.DeviceTimeout = kConfirmTimeout;
  auto publisher = ConfirmBeforeReturning(rig_->mqtt, Adapter());
  auto manager = newManager(commandExecutor(publisher, rig_->bus, serviceStop_), cfg,
                            base::SystemClock::Instance());
  auto charger = testing::NewTestCarCharger(7, base::SystemClock::Instance());

  EXPECT_TRUE(manager->ScaleUpController(*charger));
  EXPECT_EQ(charger->ControlTimeouts(), 0);
}

TEST(ExecutorTest, AStopEndsTheWaitAtOnceAndIsNoTimeout) {
  for (bool byService : {false, true}) {
    SCOPED_TRACE(byService ? "the service's stop" : "the caller's stop");
    auto publisher = std::make_shared<testing::RecordingPublisher>();  // never confirmed
    base::StopSignal serviceStop;
    commandExecutor executor(publisher,
                             brackenfold::event::NewManager(base::testing::SystemEnvironment(), 10),
                             serviceStop);
    auto charger = testing::NewTestCarCharger(7, base::SystemClock::Instance());
    std::stop_source stop;
    std::jthread stopper([&] {
      ASSERT_TRUE(publisher->WaitForSent(1, 20s));
      if (byService) {
        serviceStop.Request();
      } else {
        stop.request_stop();
      }
    });

    auto r = executor.executeCommand(charger->requestScaleUp(), 1h, stop.get_token());

    ASSERT_FALSE(r);
    EXPECT_TRUE(IsStopped(r.error()));
    EXPECT_FALSE(IsCommandTimeout(r.error()));
  }
}

// After the broker connection was renewed, a device's adapter may not have subscribed again: the
// device's first report shows it back, and when that report is no confirmation the command went to
// nobody and is sent once more; a confirmation ends the command as ever.
TEST(ExecutorTest, TheDevicesFirstReportThatIsNoConfirmationHasTheCommandSentAgain) {
  struct Case {
    std::string name;
    std::vector<brackenfold::event::Event> reports;  // after the first send, the last confirming
    std::size_t sends;
  };
  for (const auto& c : std::vector<Case>{
           {"confirmed at once", {newOfferedCurrentUpdateEvent(7, 16)}, 1},
           {"a state report first",
            {newStateUpdateEvent(7, NewStateValue("charging")),
             newOfferedCurrentUpdateEvent(7, 16)},
            2},
       }) {
    SCOPED_TRACE(c.name);
    auto publisher = std::make_shared<testing::RecordingPublisher>();
    auto bus = brackenfold::event::NewManager(base::testing::SystemEnvironment(), 10);
    base::StopSignal serviceStop;
    commandExecutor executor(publisher, bus, serviceStop);
    auto charger = testing::NewTestLoadBalancingCapableCarCharger(7, base::SystemClock::Instance());
    std::jthread adapter([&] {
      for (std::size_t i = 0; i < c.reports.size(); ++i) {
        ASSERT_TRUE(publisher->WaitForSent(i + 1, 20s));
        bus->Publish(c.reports[i]);
      }
    });

    auto r = executor.executeCommand(charger->requestLoadBalancing(16), 1h, {},
                                     WaitForAnyReportOf(charger->IDs()));

    EXPECT_TRUE(r) << r.error().Text();
    adapter.join();
    EXPECT_EQ(publisher->Sent().size(), c.sends);
    // Of use only while its confirmation is awaited: never kept for a later connection.
    for (const auto& sent : publisher->Sent()) EXPECT_EQ(sent.delivery, trelkit::Delivery::kNow);
  }
}

// Once the service stops, a command is not even sent.
TEST(ExecutorTest, AfterTheServicesStopNothingIsSent) {
  auto publisher = std::make_shared<testing::RecordingPublisher>();
  base::StopSignal serviceStop;
  serviceStop.Request();
  auto manager = newManager(
      commandExecutor(publisher,
                      brackenfold::event::NewManager(base::testing::SystemEnvironment(), 10),
                      serviceStop),
      ManagerConfig{}, base::SystemClock::Instance());
  auto charger = testing::NewTestCarCharger(7, base::SystemClock::Instance());

  auto r = manager->ScaleUpController(*charger);

  ASSERT_FALSE(r);
  EXPECT_TRUE(IsStopped(r.error()));
  EXPECT_FALSE(publisher->WaitForSent(1, 0s));
  EXPECT_EQ(charger->ControlTimeouts(), 0);
}

TEST_F(ManagerTest, PublishFailureIsNoTimeoutAndNotCounted) {
  // The transport refuses a topic with a wildcard before anything reaches the broker.
  auto charger = Charger(7, "zigbee", "/rt:dev/rn:zigbee/ad:1/sv:chargepoint/ad:+_0");

  auto r = manager_->ScaleUpController(*charger);

  ASSERT_FALSE(r);
  EXPECT_FALSE(IsCommandTimeout(r.error()));
  EXPECT_TRUE(r.error().Text().starts_with(
      "manager: failed to scale up controller Charger (7): executor: failed to publish the command "
      "cmd.charge.start to a topic pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:chargepoint/ad:+_0: "))
      << r.error().Text();
  EXPECT_EQ(charger->ControlTimeouts(), 0);
  EXPECT_TRUE(charger->ControlTimeoutAt().IsZero());
}

TEST_F(ManagerTest, NoCommandIsAnErrorWithoutSendingOrWaiting) {
  auto executor = Executor();
  auto full = testing::NewTestCarCharger(7, base::SystemClock::Instance())->requestScaleUp();
  commandContext noMessage = full;
  noMessage.message = nullptr;
  commandContext noFilter = full;
  noFilter.waitFor = nullptr;

  for (const auto& request : std::vector<std::optional<commandContext>>{
           std::nullopt, commandContext{}, noMessage, noFilter}) {
    auto start = std::chrono::steady_clock::now();
    auto r = executor.executeCommand(request, 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "executor: no command to execute");
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalid));
    EXPECT_FALSE(IsCommandTimeout(r.error()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  // The next, real command is the first the adapter sees.
  EXPECT_TRUE(executor.executeCommand(full, kConfirmTimeout));
  EXPECT_EQ(Adapter().Commands().size(), 1u);
}

// The two time-outs are the device manager's settings, read as the service builds the manager.
TEST_F(ManagerTest, WaitsForTheTimeOutOfTheDevicesAdapter) {
  brackenfold::config::testing::FakeSettings<ManagerConfigService> fixed;
  fixed.Put(settings::kDeviceTimeout, 100ms);
  fixed.Put(settings::kCloudDeviceTimeout, 3s);
  auto manager = NewManager(rig_->mqtt, rig_->bus, fixed, base::testing::SystemEnvironment());
  Adapter().SetAnswer(FakeAdapter::Answer::kNever);

  struct Case {
    std::string adapter;
    base::Duration wait;
  };
  for (const auto& [adapter, wait] : {Case{"zigbee", 100ms}, Case{"Zigbee", 3s}}) {
    SCOPED_TRACE(adapter);
    auto charger = Charger(7, adapter);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager->ScaleUpController(*charger));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, wait);
    EXPECT_LT(waited, wait + 2900ms);  // generous, yet a native device never waits the 3 s
  }
}

TEST(ManagerConfigTest, DefaultsAndDeviceTimeouts) {
  ManagerConfig cfg;
  cfg.InitialBackoff = 7s;
  cfg.setDefaults();
  EXPECT_EQ(cfg.DeviceTimeout, 30s);
  EXPECT_EQ(cfg.CloudDeviceTimeout, 60s);
  EXPECT_EQ(cfg.InitialBackoff, 7s);
  EXPECT_EQ(cfg.RepeatedBackoff, 5min);
  EXPECT_EQ(cfg.FinalBackoff, 45min);
  EXPECT_EQ(cfg.ManualControlBackoff, 15s);
  EXPECT_EQ(cfg.AutoStartBackoff, 30s);
  EXPECT_EQ(cfg.BackoffThreshold, 3);
  EXPECT_EQ(cfg.NativeAdapters, (std::vector<std::string>{"zwave-ad", "zigbee"}));

  struct Case {
    std::string adapter;
    base::Duration timeout;
  };
  for (const auto& [adapter, timeout] :
       {Case{"zigbee", 30s}, Case{"zwave-ad", 30s}, Case{"ZIGBEE", 60s}, Case{"zwave", 60s},
        Case{"zigbee2", 60s}, Case{"easee", 60s}, Case{"", 60s}}) {
    SCOPED_TRACE(adapter);
    EXPECT_EQ(cfg.getDeviceTimeout(adapter), timeout);
  }
}

// The clock the manager measures with is also the one that stamps the records' time-outs.
class BackoffTest : public ::testing::Test {
 protected:
  std::shared_ptr<Manager> NewTestManager() {
    return newManager(commandExecutor(nullptr, nullptr, serviceStop_), ManagerConfig{}, *clock_);
  }

  base::StopSignal serviceStop_;

  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(
      base::Time::Date(2024, 3, 5, 14, 0, 0, 0, base::Zone::UTC()));
};

TEST_F(BackoffTest, ControlLadder) {
  auto manager = NewTestManager();
  struct Case {
    int timeouts;
    base::Duration ago;
    bool backoff;
  };
  for (auto [timeouts, ago, backoff] : {
           Case{0, 0s, false},
           Case{1, 19s, true},
           Case{1, 20s, false},
           Case{2, 19s, true},
           Case{2, 20s, false},
           Case{3, 20s, true},
           Case{3, 4min + 59s, true},
           Case{3, 5min, false},
           Case{5, 4min + 59s, true},
           Case{6, 5min, true},
           Case{6, 44min + 59s, true},
           Case{6, 45min, false},
           Case{40, 45min, false},
       }) {
    SCOPED_TRACE(::testing::Message() << timeouts << " time-outs, " << ago.count() << " ns ago");
    auto thermostat = testing::NewTestRoomThermostat(3, *clock_);
    for (int i = 0; i < timeouts; ++i) thermostat->recordControlTimeout();
    clock_->Advance(ago);
    EXPECT_EQ(manager->ShouldBackoff(*thermostat, CommandKind::kOther), backoff);
  }
}

TEST_F(BackoffTest, HoldOffAfterStateChangeAndManualControl) {
  auto manager = NewTestManager();
  struct Case {
    std::string name;
    std::shared_ptr<Controller> device;
    bool stateChange;  // else manual control
    base::Duration ago;
    bool backoff;
    CommandKind kind = CommandKind::kOther;
  };
  for (const auto& [name, device, stateChange, ago, backoff, kind] : {
           Case{"charger state 10 s", testing::NewTestCarCharger(7, *clock_), true, 10s, true},
           Case{"charger state 29 s", testing::NewTestCarCharger(7, *clock_), true, 29s, true},
           Case{"charger state 30 s", testing::NewTestCarCharger(7, *clock_), true, 30s, false},
           // A car that started by itself at full current is lowered at once.
           Case{"charger state 1 s, a lowering", testing::NewTestCarCharger(7, *clock_), true, 1s,
                false, CommandKind::kLowering},
           Case{"thermostat state 10 s", testing::NewTestRoomThermostat(3, *clock_), true, 10s,
                false},
           Case{"manual 14 s", testing::NewTestWaterBoiler(4, *clock_), false, 14s, true},
           Case{"manual 15 s", testing::NewTestWaterBoiler(4, *clock_), false, 15s, false},
           Case{"charger manual 14 s", testing::NewTestCarCharger(7, *clock_), false, 14s, true},
           // The user's own choice holds a lowering too.
           Case{"charger manual 14 s, a lowering", testing::NewTestCarCharger(7, *clock_), false,
                14s, true, CommandKind::kLowering},
       }) {
    SCOPED_TRACE(name);
    if (stateChange) {
      device->recordState(NewStateValue("charging"), clock_->Now());
      ASSERT_EQ(device->LastStateChangeAt(), clock_->Now());
    } else {
      device->SetLastManualControl(clock_->Now());
    }
    clock_->Advance(ago);
    EXPECT_EQ(manager->ShouldBackoff(*device, kind), backoff);
  }
}

TEST(NewManagerTest, HoldOffsComeFromTheSettingsAndZeroMeansDefault) {
  // Built as at start-up, over a transport that never connects; elapsed times on the system
  // clock.
  auto mqtt = trelkit::testing::NewTestTransport("tcp://127.0.0.1:1", "lw");
  auto bus = brackenfold::event::NewManager(base::testing::SystemEnvironment(), 10);
  const base::Time now = base::SystemClock::Instance().Now();
  struct Case {
    base::Duration manual;  // the setting
    base::Duration ago;
    bool backoff;
  };
  for (auto [manual, ago, backoff] : {Case{0s, 14s, true}, Case{0s, 15s, false},
                                      Case{2min, 90s, true}, Case{2min, 2min, false}}) {
    SCOPED_TRACE(::testing::Message() << manual.count() << " " << ago.count());
    brackenfold::config::testing::FakeSettings<ManagerConfigService> fixed;
    fixed.Put(settings::kManualControlBackoff, manual);
    fixed.Put(settings::kAutoStartBackoff, 0s);
    auto manager = NewManager(mqtt, bus, fixed, base::testing::SystemEnvironment());
    auto boiler = testing::NewTestWaterBoiler(4, base::SystemClock::Instance());
    boiler->SetLastManualControl(now.Add(-ago));
    EXPECT_EQ(manager->ShouldBackoff(*boiler, CommandKind::kOther), backoff);
  }
  auto charger = testing::NewTestCarCharger(7, base::SystemClock::Instance());
  charger->recordState(NewStateValue("charging"), now.Add(-29s));
  brackenfold::config::testing::FakeSettings<ManagerConfigService> fixed;
  fixed.Put(settings::kAutoStartBackoff, 0s);
  EXPECT_TRUE(NewManager(mqtt, bus, fixed, base::testing::SystemEnvironment())
                  ->ShouldBackoff(*charger, CommandKind::kOther));
  fixed.Put(settings::kAutoStartBackoff, 20s);
  EXPECT_FALSE(NewManager(mqtt, bus, fixed, base::testing::SystemEnvironment())
                   ->ShouldBackoff(*charger, CommandKind::kOther));
}

class ManagerConcurrencyTest : public ManagerTest {};

// A broker outage: a command made while the connection is down is refused at once and never
// sent later. It is not the device's fault, so the ladder stays clear.
TEST_F(ManagerTest, ACommandIsNeverKeptForALaterConnection) {
  auto charger = testing::NewTestCarCharger(7, base::SystemClock::Instance());
  rig_->broker.Stop();
  ASSERT_TRUE(Eventually([&] { return !rig_->mqtt->IsConnected(); }, 20s));
  auto refused = manager_->ScaleUpController(*charger);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), ::testing::HasSubstr("mqtt: not connected"));
  EXPECT_FALSE(IsCommandTimeout(refused.error()));
  EXPECT_EQ(charger->ControlTimeouts(), 0);

  // An adapter subscribed before the transport is back (its reconnection waits at least a
  // second) would see a command kept for the reconnection first.
  ASSERT_TRUE(rig_->broker.Start());
  auto adapter = FakeAdapter::Start(rig_->broker.Uri(), rig_->bus);
  ASSERT_TRUE(adapter) << adapter.error().Text();
  ASSERT_TRUE(Eventually([&] { return rig_->mqtt->IsConnected(); }, 20s));
  (void)manager_->ScaleDownController(*charger);
  ASSERT_TRUE(Eventually([&] { return !(*adapter)->Commands().empty(); }, 20s));
  EXPECT_EQ((*adapter)->Commands()[0].type, "cmd.charge.stop");
}

// Several commands in flight at once, to different devices and to one device: each waits on its
// own subscription, and the time-outs of one device are all counted.
TEST_F(ManagerConcurrencyTest, CommandsInFlightAtOnce) {
  std::vector<std::shared_ptr<CarCharger>> chargers;
  for (int id = 1; id <= 4; ++id)
    chargers.push_back(testing::NewTestCarCharger(id, base::SystemClock::Instance()));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] { EXPECT_TRUE(manager_->ScaleUpController(*chargers[i % 4])); });
  }
  for (const auto& c : chargers) EXPECT_EQ(c->ControlTimeouts(), 0);

  UseTimeout(kTimeout);
  Adapter().SetAnswer(FakeAdapter::Answer::kNever);
  auto silent = testing::NewTestCarCharger(9, base::SystemClock::Instance());
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; ++i)
      threads.emplace_back([&] {
        auto r = manager_->ScaleDownController(*silent);
        EXPECT_TRUE(!r && IsCommandTimeout(r.error()));
        manager_->ShouldBackoff(*silent, CommandKind::kOther);
      });
  }
  EXPECT_EQ(silent->ControlTimeouts(), 6);
  EXPECT_EQ(Adapter().Commands().size(), 14u);
}

}  // namespace
}  // namespace loadwarden::devicemanager
