// One winter weekday evening and night of a household replayed on a simulated clock: a base load,
// a 3 kW water boiler on L2 and a 16 A three-phase car charger under all three guards, a 5 kWh
// hour limit and a 25 A main fuse. The real scheduler, executor, guards and event handlers run as
// the service wires them; the test drives their tasks and handlers from its own loop, and the
// device side draws what it was last commanded.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "ampwise/series/series.h"
#include "base/clock.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/testing/environment.h"
#include "brackenfold/database/database.h"
#include "brackenfold/database/testing/temp_dir.h"
#include "brackenfold/event/listener.h"
#include "brackenfold/event/manager.h"
#include "brackenfold/notification/notification.h"
#include "internal/balanceguard/detector.h"
#include "internal/balanceguard/engine.h"
#include "internal/balanceguard/manager.h"
#include "internal/balanceguard/state.h"
#include "internal/balanceguard/tasks.h"
#include "internal/config/service.h"
#include "internal/devicemanager/events.h"
#include "internal/devicemanager/session.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_store.h"
#include "internal/devicemanager/testing/recording_publisher.h"
#include "internal/loadwarden/executor.h"
#include "internal/loadwarden/manager.h"
#include "internal/maxguard/alert_state.h"
#include "internal/maxguard/engine.h"
#include "internal/maxguard/manager.h"
#include "internal/priceguard/manager.h"
#include "internal/priceguard/routes.h"
#include "internal/priceguard/testing/fakes.h"
#include "internal/priceguard/testing/fixtures.h"
#include "internal/schedule/operation_log.h"
#include "internal/schedule/scheduler.h"
#include "internal/timeseries/loadwarden_repository.h"

namespace loadwarden::tasks {
namespace {

namespace dm = devicemanager;
namespace event = brackenfold::event;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Time;
using priceguard::testing::Oslo;

constexpr double kVolts = 230;
constexpr double kFuse = 25;
constexpr std::int64_t kCarAmps = 16;             // the car and the charger take 16 A a phase
constexpr double kBoilerAmps = 3000 / kVolts;     // 3 kW on L2
constexpr base::Duration kMeterReport = 10s;      // every meter's report interval
constexpr base::Duration kKept = 70min;           // how long readings are kept (Report says why)
constexpr base::Duration kOppositeWindow = 5min;  // no reversal of a command within it
constexpr double kSteadyLoad = 3;  // A a phase by which the rest of the household may waver
const dm::PhaseMode kThreePhases = dm::PhaseMode("NL1L2L3");
const dm::PhaseMode kOnePhase = dm::PhaseMode("NL1");

using Amps = std::array<double, 3>;  // L1, L2, L3

// Tuesday 16 December 2025 in Oslo at the hour (24 and on: the next day).
Time Evening(int hour, int min = 0) {
  return Time::Date(2025, 12, 16, 0, 0, 0, 0, Oslo())
      .Add(std::chrono::hours(hour) + std::chrono::minutes(min));
}

// A winter day's prices from midnight, by hour: dear in the evening, cheapest 01-05.
std::vector<std::int64_t> WinterDay() {
  return {90,  60,  55,  52,  58,  85,  120, 160, 175, 150, 135, 125,
          120, 118, 122, 135, 160, 195, 210, 190, 160, 140, 120, 100};
}

// The guards' InfluxDB points go nowhere: guarding never waits on them.
struct Repository final : timeseries::LoadwardenRepository {
  base::Result<void> Init() override { return {}; }
  base::Result<void> WriteDataPoints(const std::vector<timeseries::Point>&) override { return {}; }
};

// The meters report every 10 s, so the max guard never needs to ask for a fresh power reading.
struct QuietWatcher final : dm::Watcher {
  base::Result<void> RefreshAmperageMeasurements(dm::Meter&) override { return {}; }
  base::Result<void> RefreshControllerState(dm::Controller&) override { return {}; }
  base::Result<void> RefreshEnergyMeasurement(dm::Meter&) override { return {}; }
  base::Result<void> RefreshPowerMeasurement(dm::Meter&) override { return {}; }
  base::Result<void> Watch(std::stop_token) override { return {}; }
};

// A command as the device side received it: +1 raises what the device draws, -1 lowers it.
struct Command {
  Time at;
  std::int64_t device = 0;
  std::string op;    // "current", "phases", "scale up", "scale down", "revert"
  std::string what;  // with its value
  int direction = 0;
  Amps rest{};  // what the rest of the household drew meanwhile
};

// The device side: each command takes effect at once and is confirmed at once with the report
// the device would send (the real device manager's wait for that report would stall the replay).
// The devices' records are what they were last commanded, and what they draw follows from them.
class Household final : public dm::Manager {
 public:
  Household(const base::Clock& clock, std::shared_ptr<event::Manager> bus,
            std::shared_ptr<dm::Meter> meter, std::shared_ptr<dm::Controller> boiler,
            std::shared_ptr<dm::LoadBalancingCapableCarCharger> charger)
      : clock_(clock),
        bus_(std::move(bus)),
        meter_(std::move(meter)),
        boiler_(std::move(boiler)),
        charger_(std::move(charger)) {}

  base::Result<void> BalanceLoad(dm::LoadBalancingCapableCarCharger& c,
                                 std::int64_t current) override {
    std::lock_guard lock(mu_);
    const int direction = current > c.OfferedCurrent() ? 1 : -1;
    log(c, "current", fmt::format("current {} A", current), direction);
    c.recordOfferedCurrent(current, clock_.Now());
    bus_->Publish(dm::newOfferedCurrentUpdateEvent(c.ID(), current));
    return {};
  }
  base::Result<void> RevertController(dm::Controller& c, const dm::StateValue& state) override {
    return setState(c, state, "revert");
  }
  base::Result<void> ScaleDownController(dm::Controller& c) override {
    return setState(c,
                    c.ID() == boiler_->ID() ? dm::NewModeStateValue("off")
                                            : dm::NewStateValue("ready_to_charge"),
                    "scale down");
  }
  base::Result<void> ScaleUpController(dm::Controller& c) override {
    return setState(
        c,
        c.ID() == boiler_->ID() ? dm::NewModeStateValue("normal") : dm::NewStateValue("charging"),
        "scale up");
  }
  base::Result<void> SetPhaseMode(dm::LoadBalancingCapableCarCharger& c,
                                  const dm::PhaseMode& mode) override {
    std::lock_guard lock(mu_);
    log(c, "phases", "phases " + mode.String(), mode == kThreePhases ? 1 : -1);
    c.recordPhaseMode(mode, clock_.Now());
    bus_->Publish(dm::newPhaseModeUpdateEvent(c.ID(), mode));
    return {};
  }
  // Every command is confirmed and nobody controls the devices by hand, so of the device
  // manager's hold-offs only the charger's after a change of its state could apply; it would
  // delay a command to a later cycle, never spare one, and is left out.
  bool ShouldBackoff(const dm::Controller&) const override { return false; }

  // The car arrives (`in`) or leaves: the charger reports its state and its session.
  void Plug(bool in, const Time& at) {
    std::lock_guard lock(mu_);
    plugged_ = in;
    charger_->recordState(dm::NewStateValue(in ? "charging" : "disconnected"), at);
    if (in)
      charger_->recordSessionStartedAt(at, at);
    else
      charger_->recordSessionFinishedAt(at, at);
    bus_->Publish(dm::newStateUpdateEvent(charger_->ControllerID(), charger_->State()));
    bus_->Publish(dm::newSessionUpdateEvent(charger_->ID()));
  }

  // What the car draws on each phase: the offered current on the phases of the mode while it
  // charges.
  Amps Car() const {
    std::lock_guard lock(mu_);
    return car();
  }
  Amps Boiler() const {
    std::lock_guard lock(mu_);
    return boilerDraw();
  }
  void SetBase(const Amps& base) {
    std::lock_guard lock(mu_);
    base_ = base;
  }
  Amps Total() const {
    std::lock_guard lock(mu_);
    Amps out{};
    for (int p = 0; p < 3; ++p) out[p] = base_[p] + car()[p] + boilerDraw()[p];
    return out;
  }

  // Every device's meter reports what it draws, as the store records it and announces it. The
  // readings are kept 70 minutes, not the store's day: the guards read the clock hour and the
  // last 60 minutes, and every max guard cycle goes through all the points kept.
  void Report(const Time& at) {
    std::lock_guard lock(mu_);
    auto report = [&](dm::Meter& m, const Amps& a) {
      for (int p = 0; p < 3; ++p) m.recordCurrent(a[p], at, kKept, fmt::format("i{}", p + 1));
      m.recordPower(kVolts * (a[0] + a[1] + a[2]), at, kKept);
      bus_->Publish(
          dm::newMeasurementUpdateEvent(m.MeterID(), "A", ampwise::series::DirectionImport));
      bus_->Publish(
          dm::newMeasurementUpdateEvent(m.MeterID(), "W", ampwise::series::DirectionImport));
    };
    Amps total{};
    for (int p = 0; p < 3; ++p) total[p] = base_[p] + car()[p] + boilerDraw()[p];
    report(*charger_, car());
    report(*boiler_, boilerDraw());
    report(*meter_, total);
    bus_->Publish(dm::newMainMeterMeasurementUpdateEvent("A", ampwise::series::DirectionImport));
  }

  std::vector<Command> Commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }
  std::size_t CommandCount() const {
    std::lock_guard lock(mu_);
    return commands_.size();
  }
  std::string LastCommand() const {
    std::lock_guard lock(mu_);
    if (commands_.empty()) return "";
    return fmt::format("{} to device {} at {}", commands_.back().what, commands_.back().device,
                       commands_.back().at.In(Oslo()).FormatRFC3339());
  }

 private:
  base::Result<void> setState(dm::Controller& c, const dm::StateValue& state,
                              std::string_view what) {
    std::lock_guard lock(mu_);
    const bool charger = c.ID() == charger_->ID();
    // Without a car the charger cannot start: its confirmation never comes.
    if (charger && !plugged_ && state.State == "charging")
      return base::Fail("device manager: the charger did not confirm its state");
    const bool before = c.IsScaledUp();
    log(c, std::string(what), fmt::format("{} to {}{}", what, state.State, state.Mode), 0);
    c.recordState(state, clock_.Now());
    commands_.back().direction = c.IsScaledUp() == before ? 0 : (c.IsScaledUp() ? 1 : -1);
    bus_->Publish(dm::newStateUpdateEvent(c.ControllerID(), state));
    return {};
  }

  void log(const dm::Controller& c, std::string op, std::string what, int direction) {
    Amps rest{};
    const Amps own = c.ID() == charger_->ID() ? car() : boilerDraw();
    for (int p = 0; p < 3; ++p) rest[p] = base_[p] + car()[p] + boilerDraw()[p] - own[p];
    commands_.push_back({clock_.Now(), c.ID(), std::move(op), std::move(what), direction, rest});
  }

  Amps car() const {
    if (charger_->State().State != "charging") return {};
    const double amps = static_cast<double>(std::min(charger_->OfferedCurrent(), kCarAmps));
    if (charger_->PhaseMode() == kOnePhase) return {amps, 0, 0};
    return {amps, amps, amps};
  }
  Amps boilerDraw() const { return boiler_->IsScaledUp() ? Amps{0, kBoilerAmps, 0} : Amps{}; }

  const base::Clock& clock_;
  const std::shared_ptr<event::Manager> bus_;
  const std::shared_ptr<dm::Meter> meter_;
  const std::shared_ptr<dm::Controller> boiler_;
  const std::shared_ptr<dm::LoadBalancingCapableCarCharger> charger_;
  mutable std::mutex mu_;
  bool plugged_ = false;
  Amps base_{};
  std::vector<Command> commands_;
};

// The base load at `t`: the evening's 3.5 kW until 20:00, less until 23:00, 0.4 kW at night,
// each phase wavering by up to 0.3 A.
Amps BaseLoad(const Time& t, std::mt19937& noise) {
  const int hour = t.In(Oslo()).Hour();
  Amps a = hour >= 17 && hour < 20   ? Amps{6, 4, 5}
           : hour >= 20 && hour < 23 ? Amps{3, 2, 2.5}
                                     : Amps{0.6, 0.6, 0.6};
  std::uniform_real_distribution<double> waver(-0.3, 0.3);
  for (auto& p : a) p = std::max(0.0, p + waver(noise));
  return a;
}

class EveningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    level_ = base::log::GetLevel();
    base::log::SetLevel(base::log::Level::kWarning);  // a night's info lines would drown a failure

    // The shipped defaults, with the household's settings over them.
    const fs::path defaults = fs::path(__FILE__).parent_path() / "../../config/config.json";
    fs::create_directories(fs::path(dir_.path()) / "config");
    fs::copy_file(defaults, fs::path(dir_.path()) / "config/config.json");
    cfg_ = config::NewConfigService(dir_.File("config"), dir_.path(), *clock_);
    ASSERT_TRUE(cfg_->Load());
    cfg_->Model().Initialize();
    const std::int64_t boiler = boiler_->ControllerID(), charger = charger_->ControllerID();
    ASSERT_TRUE(cfg_->SetMaxGuardHourlyEnergyLimit(5));
    ASSERT_TRUE(cfg_->SetMaxGuardControlledDevices({boiler, charger}));
    ASSERT_TRUE(cfg_->SetPriceGuardControlledDevices({boiler, charger}));
    // The cheap hours are the day's cheapest fifth: 01-05 at night, none in the evening.
    ASSERT_TRUE(cfg_->SetPriceGuardDemarcationPercentile(20));
    ASSERT_TRUE(cfg_->SetPriceGuardChargingSchedules(
        priceguard::ChargingSchedules{priceguard::ChargingSchedule{
            .DeviceID = static_cast<std::int32_t>(charger),
            .Schedules = {
                {.Enabled = true, .DaysOfWeek = {3}, .Hour = 7, .GuaranteedHours = 4}}}}));
    ASSERT_TRUE(cfg_->SetBalanceGuardControlledDevices(std::vector<std::int64_t>{charger}));
    ASSERT_TRUE(cfg_->SetBalanceGuardFuseLimit(static_cast<std::int32_t>(kFuse)));
    ASSERT_TRUE(cfg_->SetEnergyPriceDeliveryArea("NO1"));
    ASSERT_TRUE(cfg_->SetLoadwardenEnabled(true));

    std::vector<std::int64_t> prices;
    for (int day = 0; day < 2; ++day)
      for (auto p : WinterDay()) prices.push_back(p);
    prices_->SetSchedule(priceguard::testing::Hourly(Evening(0), prices));

    store_->SetDevices({meter_, boiler_, charger_});
    store_->SetReady(true);
    charger_->recordMaxCurrent(kCarAmps, clock_->Now());
    charger_->recordOfferedCurrent(kCarAmps, clock_->Now());
    charger_->recordPhaseMode(kThreePhases, clock_->Now());
    charger_->recordState(dm::NewStateValue("ready_to_charge"), clock_->Now());
    boiler_->recordState(dm::NewModeStateValue("normal"), clock_->Now());

    auto db = brackenfold::database::NewDatabase(dir_.path(), *dbEnv_);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    auto scheduler = schedule::NewScheduler(cfg_, db_, bus_, store_, *clock_);
    ASSERT_TRUE(scheduler) << scheduler.error().Text();
    scheduler_ = *scheduler;
    auto logger = schedule::NewOperationLogger(cfg_, db_, bus_, *clock_);
    ASSERT_TRUE(logger) << logger.error().Text();
    auto alert = maxguard::NewAlertState(dir_.path(), db_);
    ASSERT_TRUE(alert) << alert.error().Text();
    auto bgState = balanceguard::NewState(db_, *clock_);
    ASSERT_TRUE(bgState) << bgState.error().Text();

    auto publisher = std::make_shared<dm::testing::RecordingPublisher>();
    detector_ = balanceguard::NewDetector(store_, *clock_);
    priceGuard_ = priceguard::NewManager(cfg_, store_, prices_, scheduler_, *clock_);
    maxGuard_ = maxguard::NewManager(cfg_, store_, std::make_shared<QuietWatcher>(), scheduler_,
                                     *alert, maxguard::NewEngine(*clock_),
                                     brackenfold::notification::NewNotification(publisher),
                                     brackenfold::notification::NewTimeline(publisher), *logger,
                                     detector_, std::make_shared<Repository>(), *clock_);
    balanceGuard_ = balanceguard::NewManager(cfg_, store_, scheduler_, *logger, *bgState,
                                             balanceguard::NewEngine(cfg_, *clock_), detector_,
                                             std::make_shared<Repository>(), *clock_);
    scheduler_->RegisterEligibleDevicesProvider(priceGuard_);
    scheduler_->RegisterEligibleDevicesProvider(maxGuard_);
    scheduler_->RegisterEligibleDevicesProvider(balanceGuard_);
    // The executor's cool-down is a real-time pause that would hold each command for 30 real
    // seconds; it is none here, and the guards' back-offs on the simulated clock pace the charger.
    executor_ = loadwarden::NewScheduleExecutor(household_, store_, scheduler_, *logger, 0s,
                                                *clock_, *env_);
    ASSERT_TRUE(executor_->Start());
    loadwarden_ = loadwarden::NewManager(cfg_, executor_, store_, scheduler_, *clock_);

    // The handlers the service's listener runs, each fed from its own subscription as there.
    for (auto h : {dm::NewSessionDetectionHandler(dm::NewSessionDetector(store_, bus_, db_)),
                   loadwarden::NewScheduleUpdateEventHandler(loadwarden_),
                   priceguard::NewSessionLifecycleEventHandler(priceGuard_),
                   balanceguard::NewMainMeterCurrentUpdateEventHandler(balanceGuard_, loadwarden_),
                   balanceguard::NewDeviceCurrentUpdateEventHandler(detector_),
                   balanceguard::NewChargerStateUpdateEventHandler(balanceGuard_),
                   loadwarden::NewSessionFinishedEventHandler(loadwarden_)}) {
      auto channel = bus_->Subscribe(h.sub_id, h.buffer, h.filters);
      handlers_.push_back({std::move(h), std::move(channel)});
    }
  }

  void TearDown() override {
    if (executor_) (void)executor_->Stop();
    base::log::SetLevel(level_);
  }

  // The executions a cycle started have ended: their commands are confirmed and announced. The
  // executor's stop waits for them; it drops only requests kept for a busy device, and there are
  // none, as each cycle asks once per device and the cycle before it has settled.
  void Settle() {
    ASSERT_TRUE(executor_->Stop());
    ASSERT_TRUE(executor_->Start());
  }

  // Every announcement handled, in the listener's order, including those the handlers cause.
  void Drain() {
    for (int round = 0; round < 1000; ++round) {
      bool handled = false;
      for (auto& [handler, channel] : handlers_) {
        while (auto e = channel->TryPop()) {
          handler.processor(*e);
          Settle();
          handled = true;
        }
      }
      if (!handled) return;
    }
    FAIL() << "the handlers keep announcing to each other";
  }

  // One run of a task, with what it sets off.
  template <typename F>
  void Run(std::string_view what, F run) {
    if (auto r = run(); !r) ADD_FAILURE() << what << ": " << r.error().Text();
    Settle();
    Drain();
  }

  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(Evening(17));
  const std::unique_ptr<base::Environment> env_ = base::NewSystemEnvironment();
  // The store's expiries follow the evening's clock; its sweeps keep real time.
  const std::unique_ptr<base::Environment> dbEnv_ =
      base::NewSystemEnvironmentWithWallClock(*clock_);
  base::log::Level level_ = base::log::Level::kInfo;
  brackenfold::database::testing::TempDir dir_{"evening"};
  std::shared_ptr<config::Service> cfg_;
  std::shared_ptr<event::Manager> bus_ = event::NewManager(base::testing::SystemEnvironment(), 10);
  std::shared_ptr<dm::Meter> meter_ = dm::testing::NewTestMeter(1, *clock_);
  std::shared_ptr<dm::Controller> boiler_ = dm::testing::NewTestWaterBoiler(2, *clock_);
  std::shared_ptr<dm::LoadBalancingCapableCarCharger> charger_ =
      dm::testing::NewTestLoadBalancingCapableCarCharger(3, *clock_);
  std::shared_ptr<dm::testing::FakeStore> store_ = std::make_shared<dm::testing::FakeStore>();
  std::shared_ptr<priceguard::testing::FakeEnergyPriceManager> prices_ =
      std::make_shared<priceguard::testing::FakeEnergyPriceManager>();
  std::shared_ptr<Household> household_ =
      std::make_shared<Household>(*clock_, bus_, meter_, boiler_, charger_);
  std::shared_ptr<brackenfold::database::Database> db_;
  std::shared_ptr<schedule::Scheduler> scheduler_;
  std::shared_ptr<charger::Detector> detector_;
  std::shared_ptr<priceguard::Manager> priceGuard_;
  std::shared_ptr<maxguard::Manager> maxGuard_;
  std::shared_ptr<balanceguard::Manager> balanceGuard_;
  std::shared_ptr<loadwarden::ScheduleExecutor> executor_;
  std::shared_ptr<loadwarden::Manager> loadwarden_;
  std::vector<std::pair<event::Handler, event::Channel>> handlers_;
};

// A stretch of seconds with a phase over the fuse, and the command that started it.
struct OverFuse {
  Time from;
  base::Duration length{};
  double peak = 0;
  std::string cause;
};

// The night the guards once spent undoing each other: with the boiler on L2 in the cheap hours
// the balance guard asked for three phases the max guard's power could not give, the charger was
// sent back to one phase and its current then hunted between 8 and 9 A; and the charger whose
// session ended kept its cut current until it charged again.
TEST_F(EveningTest, TheGuardsKeepFuseAndHourWithoutUndoingEachOtherAndGiveTheChargerBack) {
  std::mt19937 noise(49);
  const Time plugIn = Evening(17), departure = Evening(31), end = Evening(31, 30);
  std::vector<std::pair<int, double>> hourEnergy;  // kWh, by local hour
  double carEnergy = 0;                            // kWh by departure
  std::vector<OverFuse> overFuse;
  std::size_t seenCommands = 0;
  std::string lastCommand;

  household_->SetBase(BaseLoad(clock_->Now(), noise));
  household_->Plug(true, plugIn);
  for (Time now = plugIn; now.Before(end); now = now.Add(1s)) {
    clock_->Set(now);
    const std::int64_t s = now.Sub(plugIn) / 1s;
    if (now == departure) household_->Plug(false, now);
    if (s % (kMeterReport / 1s) == 0) {
      household_->SetBase(BaseLoad(now, noise));
      household_->Report(now);
      Drain();
      // The balance guard's own task, beside the cycle each main-meter report forces.
      Run("balance guard", [&] { return balanceGuard_->Guard(false); });
    }
    if (s % 30 == 0) {
      Run("loadwarden", [&] { return loadwarden_->Guard(); });
      Run("max guard", [&] { return maxGuard_->ApplySchedule(); });
      Run("price guard", [&] { return priceGuard_->ApplySchedule(); });
    }
    if (HasFatalFailure()) return;

    // What the household drew over this second, with every command of it in force.
    if (household_->CommandCount() > seenCommands) {
      lastCommand = household_->LastCommand();
      seenCommands = household_->CommandCount();
    }
    const Amps total = household_->Total();
    const double peak = std::max({total[0], total[1], total[2]});
    if (peak > kFuse) {
      if (overFuse.empty() || overFuse.back().from.Add(overFuse.back().length) != now)
        overFuse.push_back({now, {}, 0, lastCommand});
      overFuse.back().length += 1s;
      overFuse.back().peak = std::max(overFuse.back().peak, peak);
    }
    const int hour = now.In(Oslo()).Hour();
    if (hourEnergy.empty() || hourEnergy.back().first != hour) hourEnergy.push_back({hour, 0});
    hourEnergy.back().second += kVolts * (total[0] + total[1] + total[2]) / 3.6e6;
    if (now.Before(departure)) {
      const Amps car = household_->Car();
      carEnergy += kVolts * (car[0] + car[1] + car[2]) / 3.6e6;
    }
  }

  // The night as a reader wants it.
  const auto commands = household_->Commands();
  std::map<std::int64_t, std::map<std::string, int>> perDevice;
  for (const auto& c : commands) perDevice[c.device][c.op]++;
  std::string figures = "hour energies (kWh):";
  for (const auto& [hour, kwh] : hourEnergy) figures += fmt::format(" {:02}h {:.2f}", hour, kwh);
  base::Duration overFuseTotal{};
  for (const auto& o : overFuse) overFuseTotal += o.length;
  figures += fmt::format("\nover-fuse: {} s in {} stretches", overFuseTotal / 1s, overFuse.size());
  for (const auto& [device, ops] : perDevice) {
    figures += fmt::format("\ncommands to device {}:", device);
    for (const auto& [op, n] : ops) figures += fmt::format(" {}: {},", op, n);
  }
  figures += fmt::format("\ncar energy by departure: {:.1f} kWh", carEnergy);
  figures += fmt::format("\ncharger after its session: {} A, {}", charger_->OfferedCurrent(),
                         charger_->PhaseMode().String());
  std::cout << figures << "\n";

  // A phase over the fuse is lowered by the cycle of the next meter report.
  for (const auto& o : overFuse)
    EXPECT_LE(o.length, kMeterReport)
        << "over the fuse from " << o.from.In(Oslo()).FormatRFC3339() << " for " << o.length / 1s
        << " s at up to " << o.peak << " A, after " << o.cause;

  // No control of a device (its start and stop, its current, its phases) is moved back within
  // five minutes while the rest of the household stays steady.
  const auto control = [](const Command& c) {
    return c.op == "current" || c.op == "phases" ? c.op : std::string("state");
  };
  std::vector<std::string> reversals;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    for (std::size_t j = i + 1; j < commands.size(); ++j) {
      const Command &a = commands[i], &b = commands[j];
      if (b.at.Sub(a.at) >= kOppositeWindow) break;
      if (a.device != b.device || control(a) != control(b) || a.direction * b.direction >= 0)
        continue;
      bool steady = true;
      for (int p = 0; p < 3; ++p)
        steady = steady && std::fabs(a.rest[p] - b.rest[p]) <= kSteadyLoad;
      if (steady)
        reversals.push_back(fmt::format("device {}: {} at {}, then {} at {}", a.device, a.what,
                                        a.at.In(Oslo()).FormatRFC3339(), b.what,
                                        b.at.In(Oslo()).FormatRFC3339()));
    }
  }
  std::string first;
  for (std::size_t i = 0; i < std::min<std::size_t>(reversals.size(), 10); ++i)
    first += "\n  " + reversals[i];
  EXPECT_TRUE(reversals.empty()) << reversals.size() << " reversals within "
                                 << kOppositeWindow / 1min << " min, the first:" << first;

  // The next session starts at the charger's full current on all phases.
  EXPECT_EQ(charger_->OfferedCurrent(), kCarAmps);
  EXPECT_EQ(charger_->PhaseMode().String(), kThreePhases.String());
}

}  // namespace
}  // namespace loadwarden::tasks
