#pragma once
// What the replays of a household's evening and of its whole day share: the household (a 3 kW
// water boiler on L2, a 16 A three-phase car charger, a 5 kWh hour limit, a 25 A main fuse, the
// shipped settings with the household's over them), a winter day's prices, the guards wired as the
// service wires them, the commands as the device side received them, and the tally of what the
// household drew, with its figures and the check that no command was moved back within minutes.
//
//   auto cfg = ConfigureHousehold(dir, boilerID, chargerID, clock);  // in SetUp, then
//   ASSERT_FALSE(HasFatalFailure());
//   auto guards = NewGuards(cfg, store, db, bus, prices, commander, dir, env);
//   Tally tally;
//   tally.Add(now, 5s, household.Total(), household.Car(), now.Before(departure), lastCommand);
//   std::cout << tally.Figures(commands, *charger);
//   EXPECT_THAT(Reversals(commands), IsEmpty());
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ampwise/series/series.h"
#include "base/clock.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/time.h"
#include "brackenfold/database/database.h"
#include "brackenfold/event/listener.h"
#include "brackenfold/event/manager.h"
#include "brackenfold/notification/notification.h"
#include "internal/balanceguard/detector.h"
#include "internal/balanceguard/engine.h"
#include "internal/balanceguard/manager.h"
#include "internal/balanceguard/state.h"
#include "internal/balanceguard/tasks.h"
#include "internal/charger/capability.h"
#include "internal/config/service.h"
#include "internal/devicemanager/device.h"
#include "internal/devicemanager/events.h"
#include "internal/devicemanager/manager.h"
#include "internal/devicemanager/session.h"
#include "internal/devicemanager/store.h"
#include "internal/devicemanager/testing/recording_publisher.h"
#include "internal/devicemanager/watcher.h"
#include "internal/loadwarden/executor.h"
#include "internal/loadwarden/manager.h"
#include "internal/maxguard/alert_state.h"
#include "internal/maxguard/engine.h"
#include "internal/maxguard/manager.h"
#include "internal/priceguard/manager.h"
#include "internal/priceguard/routes.h"
#include "internal/priceguard/testing/fixtures.h"
#include "internal/schedule/operation_log.h"
#include "internal/schedule/scheduler.h"
#include "internal/timeseries/loadwarden_repository.h"

namespace loadwarden::tasks::testing {

inline constexpr double kVolts = 230;
inline constexpr double kFuse = 25;
inline constexpr std::int64_t kCarAmps = 16;          // the car and the charger take 16 A a phase
inline constexpr double kBoilerAmps = 3000 / kVolts;  // 3 kW on L2
inline constexpr base::Duration kMeterReport = std::chrono::seconds(10);  // every meter's
// How long readings are kept: the guards read the clock hour and the last 60 minutes, and every
// max guard cycle goes through all the points kept, so the store's day would only slow a replay.
inline constexpr base::Duration kKept = std::chrono::minutes(70);
inline constexpr base::Duration kOppositeWindow = std::chrono::minutes(5);  // no reversal within
// and within this for a raise before an hour's start and a lowering after it: the next hour's
// limit takes back a raise into what was left of the hour ending however long after it came.
inline constexpr base::Duration kOppositeAcrossHour = std::chrono::minutes(45);
inline constexpr double kSteadyLoad = 3;  // A a phase by which the rest of the household may waver
inline const devicemanager::PhaseMode kThreePhases = devicemanager::PhaseMode("NL1L2L3");
inline const devicemanager::PhaseMode kOnePhase = devicemanager::PhaseMode("NL1");

using Amps = std::array<double, 3>;  // L1, L2, L3

// Tuesday 16 December 2025 in Oslo at the hour (24 and on: the next day).
inline base::Time Tuesday(int hour, int min = 0) {
  return base::Time::Date(2025, 12, 16, 0, 0, 0, 0, priceguard::testing::Oslo())
      .Add(std::chrono::hours(hour) + std::chrono::minutes(min));
}

// A winter day's prices from midnight, by hour: peaks at 08 and 18, cheapest 01-05.
inline std::vector<std::int64_t> WinterDay() {
  return {90,  60,  55,  52,  58,  85,  120, 160, 175, 150, 135, 125,
          120, 118, 122, 135, 160, 195, 210, 190, 160, 140, 120, 100};
}

// The guards' InfluxDB points go nowhere: guarding never waits on them.
struct Repository final : timeseries::LoadwardenRepository {
  base::Result<void> Init() override { return {}; }
  base::Result<void> WriteDataPoints(const std::vector<timeseries::Point>&) override { return {}; }
};

// The meters report every 10 s, so the max guard never needs to ask for a fresh power reading.
struct QuietWatcher final : devicemanager::Watcher {
  base::Result<void> RefreshAmperageMeasurements(devicemanager::Meter&) override { return {}; }
  base::Result<void> RefreshControllerState(devicemanager::Controller&) override { return {}; }
  base::Result<void> RefreshEnergyMeasurement(devicemanager::Meter&) override { return {}; }
  base::Result<void> RefreshPowerMeasurement(devicemanager::Meter&) override { return {}; }
  base::Result<void> Watch(std::stop_token) override { return {}; }
};

// The shipped defaults of config/config.json in `dir`, with the household's settings over them:
// every guard on the boiler and the charger (the balance guard on the charger alone), the cheap
// hours the day's cheapest fifth (01-05 at night, none in the evening), a departure at 07:00 on
// Wednesday with 4 guaranteed hours, delivery area "NO1", loadwarden enabled.
inline std::shared_ptr<config::Service> ConfigureHousehold(const std::filesystem::path& dir,
                                                           std::int64_t boiler,
                                                           std::int64_t charger,
                                                           const base::Clock& clock) {
  namespace fs = std::filesystem;
  const fs::path defaults = fs::path(__FILE__).parent_path() / "../../../config/config.json";
  fs::create_directories(dir / "config");
  fs::copy_file(defaults, dir / "config/config.json");
  auto cfg = config::NewConfigService((dir / "config").string(), dir.string(), clock);
  EXPECT_TRUE(cfg->Load());
  cfg->Model().Initialize();
  EXPECT_TRUE(cfg->Set(maxguard::settings::kHourlyEnergyLimit, 5));
  EXPECT_TRUE(cfg->Set(maxguard::settings::kControlledDevices, {boiler, charger}));
  EXPECT_TRUE(cfg->Set(priceguard::settings::kControlledDevices, {boiler, charger}));
  EXPECT_TRUE(cfg->Set(priceguard::settings::kDemarcationPercentile, 20));
  EXPECT_TRUE(cfg->Set(
      priceguard::settings::kChargingSchedules,
      priceguard::ChargingSchedules{priceguard::ChargingSchedule{
          .DeviceID = static_cast<std::int32_t>(charger),
          .Schedules = {{.Enabled = true, .DaysOfWeek = {3}, .Hour = 7, .GuaranteedHours = 4}}}}));
  EXPECT_TRUE(cfg->SetBalanceGuardControlledDevices(std::vector<std::int64_t>{charger}));
  EXPECT_TRUE(cfg->Set(balanceguard::settings::kFuseLimit, static_cast<std::int32_t>(kFuse)));
  EXPECT_TRUE(cfg->Set(energyprice::settings::kDeliveryArea, "NO1"));
  EXPECT_TRUE(cfg->Set(loadwarden::settings::kEnabled, true));
  return cfg;
}

// A command as the device side received it.
struct Command {
  base::Time at;
  std::int64_t device = 0;
  std::string op;    // "current", "phases", "scale up", "scale down", "revert"
  std::string what;  // with its value
  Amps rest{};       // what the rest of the household drew meanwhile
  // W the device draws by its settings (a charging car at its current on its phases, a boiler
  // that is on) before and after the command.
  double before = 0, after = 0;
};

inline std::string Local(const base::Time& t) {
  return t.In(priceguard::testing::Oslo()).FormatRFC3339();
}

inline constexpr base::Duration kOneStep = std::chrono::minutes(1);

// One step of a device: a command and those that join it within kOneStep, at most one of each
// control (its start or stop, its current, its phases), so that a current change and a phase
// switch, and a start with them, count once; its direction is that of what the device draws by
// its settings before and after it.
struct Step {
  base::Time at;
  std::int64_t device = 0;
  std::string what;
  int direction = 0;
  Amps rest{};         // what the rest of the household drew at its first command
  bool bound = false;  // it changes the device's current or phases, not only its state
};

inline std::vector<Step> Steps(const std::vector<Command>& commands) {
  const auto control = [](const Command& c) {
    return c.op == "current" || c.op == "phases" ? c.op : std::string("state");
  };
  struct open {
    Step step;
    std::vector<std::string> controls;
    double before = 0, after = 0;
  };
  std::vector<open> all;
  for (const auto& c : commands) {
    auto joins = std::find_if(all.begin(), all.end(), [&](const open& o) {
      return o.step.device == c.device && c.at.Sub(o.step.at) < kOneStep &&
             std::find(o.controls.begin(), o.controls.end(), control(c)) == o.controls.end();
    });
    if (joins == all.end()) {
      const bool bound = control(c) != "state";
      all.push_back({{c.at, c.device, c.what, 0, c.rest, bound}, {control(c)}, c.before, c.after});
      continue;
    }
    joins->step.what += " with " + c.what;
    joins->controls.push_back(control(c));
    joins->step.bound = joins->step.bound || control(c) != "state";
    joins->after = c.after;
  }
  std::vector<Step> out;
  for (auto& o : all) {
    const double change = o.after - o.before;
    o.step.direction = std::fabs(change) < 1 ? 0 : (change > 0 ? 1 : -1);
    out.push_back(std::move(o.step));
  }
  return out;
}

// The steps that moved a device's draw back within kOppositeWindow while the rest of the
// household stayed steady, and a raise that a lower current or fewer phases took back across an
// hour's start within kOppositeAcrossHour. A lowering before an hour's start and a raise after it
// are the spent hour giving way to a whole one, and a stop on the hour a price span's end.
inline std::vector<std::string> Reversals(const std::vector<Command>& commands) {
  const std::vector<Step> steps = Steps(commands);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    for (std::size_t j = i + 1; j < steps.size(); ++j) {
      const Step &a = steps[i], &b = steps[j];
      if (b.at.Sub(a.at) >= kOppositeAcrossHour) break;
      if (a.device != b.device || a.direction * b.direction >= 0) continue;
      const bool acrossHour = a.at.Unix() / 3600 != b.at.Unix() / 3600;
      if (b.at.Sub(a.at) >= kOppositeWindow && !(acrossHour && a.direction > 0 && b.bound))
        continue;
      bool steady = true;
      for (int p = 0; p < 3; ++p)
        steady = steady && std::fabs(a.rest[p] - b.rest[p]) <= kSteadyLoad;
      if (steady)
        out.push_back(fmt::format("device {}: {} at {}, then {} at {}", a.device, a.what,
                                  Local(a.at), b.what, Local(b.at)));
    }
  }
  return out;
}

// The first reversals, for a failure's message.
inline std::string First(const std::vector<std::string>& lines, std::size_t n = 10) {
  std::string out;
  for (std::size_t i = 0; i < std::min(lines.size(), n); ++i) out += "\n  " + lines[i];
  return out;
}

// The device side of a household: a main meter, the boiler on L2 and the charger, whose records
// are what they were last commanded and whose draw follows from them; each device's meter reports
// what it draws. A test's double adds the face the service commands it through, and logs each
// command it takes with log(). The boiler's tank lacks kTankSize kWh at first; until Tank is
// called the boiler draws whenever it is on, after that while its thermostat calls for heat.
class Household {
 public:
  static constexpr double kTankSize = 10;  // kWh the tank takes from cold to full
  static constexpr double kDeadBand = 1;   // kWh it may lack before its thermostat heats again

  Household(const base::Clock& clock, std::shared_ptr<brackenfold::event::Manager> bus,
            std::shared_ptr<devicemanager::Meter> meter,
            std::shared_ptr<devicemanager::Controller> boiler,
            std::shared_ptr<devicemanager::LoadBalancingCapableCarCharger> charger)
      : clock_(clock),
        bus_(std::move(bus)),
        meter_(std::move(meter)),
        boiler_(std::move(boiler)),
        charger_(std::move(charger)) {}
  virtual ~Household() = default;

  // The car arrives (`in`) or leaves: the charger reports its state and its session.
  void Plug(bool in, const base::Time& at) {
    std::lock_guard lock(mu_);
    plugged_ = in;
    recordState(*charger_, devicemanager::NewStateValue(in ? "charging" : "disconnected"), at);
    recordSession(in, at);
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
  Amps Total() const {
    std::lock_guard lock(mu_);
    return total();
  }
  void SetBase(const Amps& base) {
    std::lock_guard lock(mu_);
    base_ = base;
  }

  // `heat` kWh into the tank, `use` kWh of hot water out of it.
  void Tank(double heat, double use) {
    std::lock_guard lock(mu_);
    lacking_ = std::clamp(lacking_ - heat + use, 0.0, kTankSize);
    if (lacking_ == 0) heating_ = false;
    if (lacking_ >= kDeadBand) heating_ = true;
  }
  // The tank is full: its thermostat no longer calls for heat.
  bool TankFull() const {
    std::lock_guard lock(mu_);
    return !heating_;
  }

  // Every device's meter reports what it draws, as the store records it and announces it.
  void Report(const base::Time& at) {
    std::lock_guard lock(mu_);
    recordMeter(*charger_, car(), at);
    recordMeter(*boiler_, boilerDraw(), at);
    recordMeter(*meter_, total(), at);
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
                       Local(commands_.back().at));
  }

 protected:
  // The rest under mu_. How a report reaches the service: by default straight into the device's
  // records, with the events the store would publish for it, the main meter's last; a double over
  // a real store hands it to the store's record operations instead.
  virtual void recordMeter(devicemanager::Meter& m, const Amps& a, const base::Time& at) {
    for (int p = 0; p < 3; ++p) m.recordCurrent(a[p], at, kKept, fmt::format("i{}", p + 1));
    m.recordPower(kVolts * (a[0] + a[1] + a[2]), at, kKept);
    for (const char* unit : {"A", "W"})
      bus_->Publish(devicemanager::newMeasurementUpdateEvent(m.MeterID(), unit,
                                                             ampwise::series::DirectionImport));
    if (m.ID() == meter_->ID())
      bus_->Publish(
          devicemanager::newMainMeterMeasurementUpdateEvent("A", ampwise::series::DirectionImport));
  }
  virtual void recordState(devicemanager::Controller& c, const devicemanager::StateValue& state,
                           const base::Time& at) {
    c.recordState(state, at);
    bus_->Publish(devicemanager::newStateUpdateEvent(c.ControllerID(), c.State()));
  }
  // The car's session started (`in`) or finished.
  virtual void recordSession(bool in, const base::Time& at) {
    if (in)
      charger_->recordSessionStartedAt(at, at);
    else
      charger_->recordSessionFinishedAt(at, at);
    bus_->Publish(devicemanager::newSessionUpdateEvent(charger_->ID()));
  }

  // A command to `c` as it arrives, with what the rest of the household draws; applied() once
  // the device took it.
  void log(const devicemanager::Controller& c, std::string op, std::string what) {
    Amps rest = total();
    const Amps own = c.ID() == charger_->ID() ? car() : boilerDraw();
    for (int p = 0; p < 3; ++p) rest[p] -= own[p];
    commands_.push_back(
        {clock_.Now(), c.ID(), std::move(op), std::move(what), rest, settingsDraw(c.ID())});
  }
  void applied() { commands_.back().after = settingsDraw(commands_.back().device); }
  Amps car() const {
    if (charger_->State().State != "charging") return {};
    const double amps = static_cast<double>(std::min(charger_->OfferedCurrent(), kCarAmps));
    if (charger_->PhaseMode() == kOnePhase) return {amps, 0, 0};
    return {amps, amps, amps};
  }
  double settingsDraw(std::int64_t device) const {
    if (device == boiler_->ID()) return boiler_->IsScaledUp() ? kVolts * kBoilerAmps : 0;
    if (charger_->State().State != "charging") return 0;
    const double amps = static_cast<double>(std::min(charger_->OfferedCurrent(), kCarAmps));
    return kVolts * amps * (charger_->PhaseMode() == kOnePhase ? 1 : 3);
  }
  Amps boilerDraw() const {
    return boiler_->IsScaledUp() && heating_ ? Amps{0, kBoilerAmps, 0} : Amps{};
  }
  Amps total() const {
    Amps out{};
    for (int p = 0; p < 3; ++p) out[p] = base_[p] + car()[p] + boilerDraw()[p];
    return out;
  }

  // The service started again over new records of the same devices, under mu_: `records`
  // hands the new ones what the devices have now, as the hub's state tells a starting service.
  template <typename Records>
  void rebind(std::shared_ptr<devicemanager::Meter> meter,
              std::shared_ptr<devicemanager::Controller> boiler,
              std::shared_ptr<devicemanager::LoadBalancingCapableCarCharger> charger,
              Records records) {
    records(*boiler_, *charger_, *boiler, *charger);
    meter_ = std::move(meter);
    boiler_ = std::move(boiler);
    charger_ = std::move(charger);
  }

  const base::Clock& clock_;
  const std::shared_ptr<brackenfold::event::Manager> bus_;
  // The service's records of the devices, which hold what each was last told; new ones after a
  // restart.
  std::shared_ptr<devicemanager::Meter> meter_;
  std::shared_ptr<devicemanager::Controller> boiler_;
  std::shared_ptr<devicemanager::LoadBalancingCapableCarCharger> charger_;
  mutable std::mutex mu_;
  bool plugged_ = false;
  std::vector<Command> commands_;

 private:
  Amps base_{};
  double lacking_ = kTankSize;
  bool heating_ = true;  // the thermostat's call for heat
};

// The service's own listener over the handlers it runs for the guards and the charging sessions,
// in the service's order, not yet started.
inline std::shared_ptr<brackenfold::event::Listener> NewGuardListener(
    base::Environment& env, const std::shared_ptr<brackenfold::event::Manager>& bus,
    const std::shared_ptr<devicemanager::Store>& store,
    const std::shared_ptr<brackenfold::database::Database>& db,
    const std::shared_ptr<loadwarden::Manager>& loadwarden,
    const std::shared_ptr<priceguard::Manager>& priceGuard,
    const std::shared_ptr<balanceguard::Manager>& balanceGuard,
    const std::shared_ptr<charger::Detector>& detector) {
  return brackenfold::event::NewListener(
      env, bus,
      {devicemanager::NewSessionDetectionHandler(devicemanager::NewSessionDetector(store, bus, db)),
       loadwarden::NewScheduleUpdateEventHandler(loadwarden),
       priceguard::NewSessionLifecycleEventHandler(priceGuard),
       balanceguard::NewMainMeterCurrentUpdateEventHandler(balanceGuard, loadwarden),
       balanceguard::NewDeviceCurrentUpdateEventHandler(detector),
       balanceguard::NewChargerStateUpdateEventHandler(balanceGuard),
       loadwarden::NewSessionFinishedEventHandler(loadwarden)});
}

// The guards and what they share, wired as the service wires them.
struct Guards {
  std::shared_ptr<schedule::Scheduler> scheduler;
  std::shared_ptr<schedule::OperationLogger> logger;
  std::shared_ptr<charger::Detector> detector;
  std::shared_ptr<priceguard::Manager> priceGuard;
  std::shared_ptr<maxguard::Manager> maxGuard;
  std::shared_ptr<balanceguard::Manager> balanceGuard;
  std::shared_ptr<loadwarden::ScheduleExecutor> executor;  // started
  std::shared_ptr<loadwarden::Manager> loadwarden;
  std::shared_ptr<brackenfold::event::Listener> listener;  // started

  // As the service stops them: the handlers first, then the executions they started.
  void Stop() {
    if (listener) {
      EXPECT_TRUE(listener->Stop());
    }
    if (executor) {
      EXPECT_TRUE(executor->Stop());
    }
  }
};

// The guards over `store`, `db` and `prices`, their commands carried out by `commander`, the
// max guard's alert state in `dir`, the executor and the listener started; every component reads
// the clock of `env`, and the executions, the handlers and the writers of the balancing actions
// and the operation logs run on its threads.
inline base::Result<Guards> NewGuards(const std::shared_ptr<config::Service>& cfg,
                                      const std::shared_ptr<devicemanager::Store>& store,
                                      const std::shared_ptr<brackenfold::database::Database>& db,
                                      const std::shared_ptr<brackenfold::event::Manager>& bus,
                                      const std::shared_ptr<priceguard::EnergyPriceManager>& prices,
                                      const std::shared_ptr<devicemanager::Manager>& commander,
                                      const std::filesystem::path& dir, base::Environment& env) {
  const base::Clock& clock = env;
  Guards g;
  auto scheduler = schedule::NewScheduler(cfg, db, bus, store, clock, &env);
  if (!scheduler) return std::unexpected(scheduler.error());
  g.scheduler = *scheduler;
  auto logger = schedule::NewOperationLogger(cfg, db, bus, clock, &env);
  if (!logger) return std::unexpected(logger.error());
  g.logger = *logger;
  auto alert = maxguard::NewAlertState(dir, db);
  if (!alert) return std::unexpected(alert.error());
  auto state = balanceguard::NewState(db, clock);
  if (!state) return std::unexpected(state.error());

  auto publisher = std::make_shared<devicemanager::testing::RecordingPublisher>();
  g.detector = balanceguard::NewDetector(store, clock);
  g.priceGuard = priceguard::NewManager(cfg, store, prices, g.scheduler, clock);
  g.maxGuard = maxguard::NewManager(cfg, store, std::make_shared<QuietWatcher>(), g.scheduler,
                                    *alert, maxguard::NewEngine(clock),
                                    brackenfold::notification::NewNotification(publisher),
                                    brackenfold::notification::NewTimeline(publisher), g.logger,
                                    g.detector, std::make_shared<Repository>(), clock);
  g.balanceGuard = balanceguard::NewManager(cfg, store, g.scheduler, g.logger, *state,
                                            balanceguard::NewEngine(cfg, clock), g.detector,
                                            std::make_shared<Repository>(), clock);
  g.scheduler->RegisterEligibleDevicesProvider(g.priceGuard);
  g.scheduler->RegisterEligibleDevicesProvider(g.maxGuard);
  g.scheduler->RegisterEligibleDevicesProvider(g.balanceGuard);
  g.executor = loadwarden::NewScheduleExecutor(commander, store, g.scheduler, g.logger,
                                               cfg->GetLoadwardenExecutionCooldown(), clock, env);
  if (auto started = g.executor->Start(); !started) return std::unexpected(started.error());
  g.loadwarden = loadwarden::NewManager(cfg, g.executor, store, g.scheduler, clock);
  g.listener =
      NewGuardListener(env, bus, store, db, g.loadwarden, g.priceGuard, g.balanceGuard, g.detector);
  if (auto started = g.listener->Start(); !started) return std::unexpected(started.error());
  return g;
}

// A stretch with a phase over the fuse, and the command that started it.
struct OverFuse {
  base::Time from;
  base::Duration length{};
  double peak = 0;
  std::string cause;
};

// What the household drew, stretch by stretch, each with every command of it in force.
class Tally {
 public:
  struct Hour {
    base::Time start;  // of the clock hour
    double kwh = 0;
  };

  void Add(const base::Time& from, base::Duration length, const Amps& total, const Amps& car,
           bool beforeDeparture, const std::string& lastCommand) {
    const double peak = std::max({total[0], total[1], total[2]});
    if (peak > kFuse) {
      if (overFuse_.empty() || overFuse_.back().from.Add(overFuse_.back().length) != from)
        overFuse_.push_back({from, {}, 0, lastCommand});
      overFuse_.back().length += length;
      overFuse_.back().peak = std::max(overFuse_.back().peak, peak);
    }
    const double hours = std::chrono::duration<double>(length).count() / 3600;
    const base::Time hour = HourOf(from);
    if (hours_.empty() || hours_.back().start != hour) hours_.push_back({hour, 0});
    hours_.back().kwh += kVolts * (total[0] + total[1] + total[2]) * hours / 1000;
    if (beforeDeparture) carEnergy_ += kVolts * (car[0] + car[1] + car[2]) * hours / 1000;
  }

  static base::Time HourOf(const base::Time& t) {
    return base::Time::Unix(t.Unix() - t.Unix() % 3600);
  }

  const std::vector<Hour>& Hours() const { return hours_; }
  const std::vector<OverFuse>& OverFuses() const { return overFuse_; }
  double CarEnergy() const { return carEnergy_; }

  // The figures a reader wants: hour energies, over-fuse seconds, commands per device, the car's
  // energy by departure and the charger after its session.
  std::string Figures(const std::vector<Command>& commands,
                      const devicemanager::LoadBalancingCapableCarCharger& charger) const {
    std::map<std::int64_t, std::map<std::string, int>> perDevice;
    for (const auto& c : commands) perDevice[c.device][c.op]++;
    std::string out = "hour energies (kWh):";
    for (const auto& h : hours_)
      out += fmt::format(" {:02}h {:.2f}", h.start.In(priceguard::testing::Oslo()).Hour(), h.kwh);
    base::Duration overFuseTotal{};
    for (const auto& o : overFuse_) overFuseTotal += o.length;
    out += fmt::format("\nover-fuse: {} s in {} stretches", overFuseTotal / std::chrono::seconds(1),
                       overFuse_.size());
    for (const auto& [device, ops] : perDevice) {
      out += fmt::format("\ncommands to device {}:", device);
      for (const auto& [op, n] : ops) out += fmt::format(" {}: {},", op, n);
    }
    out += fmt::format("\ncar energy by departure: {:.1f} kWh", carEnergy_);
    out += fmt::format("\ncharger after its session: {} A, {}", charger.OfferedCurrent(),
                       charger.PhaseMode().String());
    return out;
  }

 private:
  std::vector<Hour> hours_;
  std::vector<OverFuse> overFuse_;
  double carEnergy_ = 0;
};

}  // namespace loadwarden::tasks::testing
