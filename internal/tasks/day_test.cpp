// A winter weekday of a household replayed whole in simulated time: from midnight through the
// car's session from 17:00 to its departure at 07:00 the next morning, under all three guards, a
// 5 kWh hour limit and a 25 A main fuse. The guards, scheduler, executor, event listener and
// device manager run as the service wires them, their tasks on the task manager's own threads,
// the handlers on the listener's and each execution on its own, all over a simulated
// environment; the device side draws what it was last commanded and confirms each command at
// once with the report the device would send. The car's six guaranteed hours take it from
// midnight to 06:00 under the max guard, across five hour starts. At 01:30 in the night, the boiler
// heating and the charger held by the max guard on one phase, the service is stopped and started
// again over its files.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
#include "base/testing/labels.h"
#include "brackenfold/database/database.h"
#include "brackenfold/database/testing/temp_dir.h"
#include "brackenfold/event/listener.h"
#include "brackenfold/event/manager.h"
#include "brackenfold/prime/client.h"
#include "brackenfold/prime/observer/observer.h"
#include "brackenfold/task/manager.h"
#include "internal/balanceguard/manager.h"
#include "internal/balanceguard/tasks.h"
#include "internal/config/config.h"
#include "internal/devicemanager/components.h"
#include "internal/devicemanager/events.h"
#include "internal/devicemanager/extractor.h"
#include "internal/devicemanager/manager.h"
#include "internal/devicemanager/session.h"
#include "internal/devicemanager/store.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_adapter.h"
#include "internal/loadwarden/manager.h"
#include "internal/maxguard/manager.h"
#include "internal/maxguard/tasks.h"
#include "internal/priceguard/manager.h"
#include "internal/priceguard/routes.h"
#include "internal/priceguard/testing/fakes.h"
#include "internal/priceguard/testing/fixtures.h"
#include "internal/tasks/testing/household.h"
#include "trelkit/publisher.h"

LW_DAY_TESTS("DayTest.*");

namespace loadwarden::tasks {
namespace {

namespace dm = devicemanager;
namespace event = brackenfold::event;
using namespace std::chrono_literals;
using base::Time;
using namespace testing;  // NOLINT: the household's fixtures
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr base::Duration kHalf = kMeterReport / 2;  // ticks fall on the 10 s, reports between

// Hot water drawn from the tank in the hour, in kWh: showers in the morning, the dishes in the
// evening, and the standing loss. The night's tank is then far from cold, so that its thermostat
// switches the boiler off at about 03:50 while the car charges under the max guard, which may
// raise the charger into what is left of that hour only as far as the next hour allows.
double HotWater(int hour) {
  if (hour >= 6 && hour < 9) return 1.5;
  if (hour >= 18 && hour < 22) return 0.2;
  return 0.1;
}

// The base load at `t`: about 0.4 kW at night, 2.5 kW around 07-08, 3.5 kW around 17-20, each
// phase wavering by up to 0.3 A; in the night of the car's session the dishwasher takes 2 kW on
// L3 from 00:50 to 01:08, so that the max guard pauses the boiler and the charger early in the
// hour and holds the charger on one phase when the service is stopped at 01:30.
Amps DayLoad(const Time& t, std::mt19937& noise) {
  const int hour = t.In(priceguard::testing::Oslo()).Hour();
  Amps a = hour >= 17 && hour < 20   ? Amps{6, 4, 5}
           : hour >= 20 && hour < 23 ? Amps{3, 2, 2.5}
           : hour >= 7 && hour < 9   ? Amps{4, 3, 3.9}
           : hour >= 9 && hour < 17  ? Amps{2, 1.5, 2}
                                     : Amps{0.6, 0.6, 0.6};
  std::uniform_real_distribution<double> waver(-0.3, 0.3);
  for (auto& p : a) p = std::max(0.0, p + waver(noise));
  if (!t.Before(Tuesday(24, 50)) && t.Before(Tuesday(25, 8))) a[2] += 2000 / kVolts;
  return a;
}

// The device side as the device manager and the device store meet it over the broker: each
// command takes effect at once, and the device's report of it reaches the store's record
// operations as the report routes hand it over, so the device manager's wait for the confirming
// event ends before it begins. The meters' reports take the same way. As the hub's adapters do,
// a charger that is not charging takes no current or phase command and reports nothing of it.
class HubHousehold final : public Household, public trelkit::Publisher {
 public:
  explicit HubHousehold(const base::Clock& clock, std::shared_ptr<event::Manager> bus,
                        std::shared_ptr<dm::Store> store)
      : Household(clock, std::move(bus), store->GetMainMeter(), store->GetControllerByID(2),
                  store->GetLoadBalancingCapableCarChargerByID(3)),
        store_(std::move(store)) {}

  // The service starts again over `store`, whose records know nothing yet: the hub's state tells
  // it what each device has, the charger's session start among it.
  void Restarted(std::shared_ptr<dm::Store> store, const Time& now) {
    std::lock_guard lock(mu_);
    store_ = std::move(store);
    rebind(store_->GetMainMeter(), store_->GetControllerByID(2),
           store_->GetLoadBalancingCapableCarChargerByID(3),
           [&](const dm::Controller& wasBoiler, const dm::LoadBalancingCapableCarCharger& was,
               dm::Controller& boiler, dm::LoadBalancingCapableCarCharger& charger) {
             store_->recordMaxCurrent(charger, was.MaxCurrent(), now);
             store_->recordOfferedCurrent(charger, was.OfferedCurrent(), now);
             store_->recordPhaseMode(charger, was.PhaseMode(), now);
             if (!was.SessionStartedAt().IsZero())
               store_->recordSessionStartedAt(charger, was.SessionStartedAt(), now);
             store_->recordState(charger, was.State(), now);
             store_->recordState(boiler, wasBoiler.State(), now);
           });
  }

  base::Result<void> Publish(const trelkit::Address& addr,
                             const trelkit::TrelMessage& msg) override {
    return PublishToTopic(addr.Serialize(), msg, trelkit::Delivery::kKept);
  }
  base::Result<void> RespondToRequest(const trelkit::TrelMessage&,
                                      const trelkit::TrelMessage&) override {
    return base::Fail("household: no requests here");
  }
  // The household's adapters are always reachable.
  std::stop_token ConnectionRenewed() const override { return {}; }
  base::Result<void> PublishToTopic(std::string_view topic, const trelkit::TrelMessage& msg,
                                    trelkit::Delivery) override {
    std::lock_guard lock(mu_);
    const std::string t(topic);
    const auto value = [&] { return msg.GetStringValue().value_or(""); };
    const std::int64_t id = DeviceOf(t);
    const Time now = clock_.Now();
    const std::size_t logged = commands_.size();
    if (msg.Type == "cmd.mode.set" && id == boiler_->ID()) {
      log(*boiler_, "mode", "mode " + value());
      recordState(*boiler_, dm::NewModeStateValue(value()), now);
    } else if ((msg.Type == "cmd.charge.start" || msg.Type == "cmd.charge.stop") &&
               id == charger_->ID()) {
      const bool start = msg.Type == "cmd.charge.start";
      // Without a car the charger cannot start; it answers nothing, and the device manager's
      // real-time wait for its report would hold the replay: refused as the broker would.
      if (start && !plugged_) return base::Fail("household: the charger has no car");
      log(*charger_, start ? "start" : "stop", start ? "start" : "stop");
      recordState(*charger_, dm::NewStateValue(start ? "charging" : "ready_to_charge"), now);
    } else if (msg.Type == "cmd.current_session.set_current" && id == charger_->ID()) {
      const std::int64_t current = msg.GetIntValue().value_or(0);
      log(*charger_, "current", fmt::format("current {} A", current));
      if (charger_->IsScaledUp()) store_->recordOfferedCurrent(*charger_, current, now);
    } else if (msg.Type == "cmd.phase_mode.set" && id == charger_->ID()) {
      const dm::PhaseMode mode(value());
      log(*charger_, "phases", "phases " + mode.String());
      if (charger_->IsScaledUp()) store_->recordPhaseMode(*charger_, mode, now);
    } else if (msg.Type == "cmd.state.get_report" || msg.Type == "cmd.mode.get_report") {
      auto& c = id == boiler_->ID() ? *boiler_ : static_cast<dm::Controller&>(*charger_);
      recordState(c, c.State(), now);
    } else if (msg.Type == "cmd.meter.get_report" || msg.Type == "cmd.meter_ext.get_report") {
      recordMeter(id == boiler_->ID() ? *boiler_ : static_cast<dm::Meter&>(*charger_),
                  id == boiler_->ID() ? boilerDraw() : car(), now);
    } else {
      return base::Fail("household: no device takes {} on {}", msg.Type, t);
    }
    if (commands_.size() > logged) applied();
    return {};
  }

 private:
  void recordMeter(dm::Meter& m, const Amps& a, const Time& at) override {
    store_->recordAmperage(m, {{"i1", a[0]}, {"i2", a[1]}, {"i3", a[2]}}, at);
    store_->recordPower(m, kVolts * (a[0] + a[1] + a[2]), at, dm::Flow::kImport);
  }
  void recordState(dm::Controller& c, const dm::StateValue& state, const Time& at) override {
    store_->recordState(c, state, at);
  }
  void recordSession(bool in, const Time& at) override {
    if (in)
      store_->recordSessionStartedAt(*charger_, at, at);
    else
      store_->recordSessionFinishedAt(*charger_, at, at);
  }

  // The inventory id of a command's topic, ".../ad:<id>_0".
  static std::int64_t DeviceOf(const std::string& topic) {
    const auto at = topic.rfind("ad:");
    return at == std::string::npos ? 0 : std::atoll(topic.c_str() + at + 3);
  }

  std::shared_ptr<dm::Store> store_;  // under mu_ once the day runs
};

// The hub's inventory as the device store reads it: a main meter, a water heater and a
// load-balancing charger, each with its electricity meter, and no state or meter history yet.
struct Inventory final : brackenfold::prime::observer::Observer,
                         brackenfold::prime::Client,
                         ampwise::series::Repository {
  Inventory() {
    using dm::testing::InventoryDevice, dm::testing::InventoryService, dm::testing::MeterService;
    auto meter = InventoryDevice(1, "Main", {{"meter_elec", MeterService()}});
    meter.Type = {{"type", "meter"}, {"subtype", "main_elec"}};
    auto boiler = InventoryDevice(
        2, "Water heater",
        {{"meter_elec", MeterService()},
         {"water_heater",
          InventoryService({"cmd.mode.set", "cmd.mode.get_report", "evt.mode.report"},
                           {{"sup_modes", {"normal", "off"}}})}});
    auto charger = InventoryDevice(
        3, "Charger",
        {{"meter_elec", MeterService()},
         {"chargepoint",
          InventoryService(
              {"cmd.charge.start", "cmd.charge.stop", "cmd.state.get_report", "evt.state.report",
               "cmd.current_session.set_current", "cmd.current_session.get_report",
               "evt.current_session.report", "cmd.phase_mode.set", "evt.phase_mode.report",
               "cmd.phase_mode.get_report"},
              {{"sup_states", {"charging", "ready_to_charge"}},
               {"sup_phase_modes", {"NL1", "NL1L2L3"}},
               {"sup_max_current", 32},
               {"grid_type", "TN"},
               {"phases", 3}})}});
    for (auto& d : {meter, boiler, charger})
      devices.push_back(std::make_shared<brackenfold::prime::Device>(d));
  }
  template <typename T>
  static base::Result<T> None() {
    return base::Fail("inventory: not served");
  }

  // The observer.
  base::Result<brackenfold::prime::Areas> GetAreas() override { return {}; }
  base::Result<brackenfold::prime::Devices> GetDevices() override { return devices; }
  base::Result<brackenfold::prime::Rooms> GetRooms() override { return {}; }
  base::Result<brackenfold::prime::Things> GetThings() override { return {}; }
  base::Result<void> Refresh(bool) override { return {}; }
  base::Result<void> Update(const brackenfold::prime::Notify&) override { return {}; }

  // The central service's client: the state request alone.
  base::Result<brackenfold::prime::Response> ChangeMode(const std::string&) override {
    return None<brackenfold::prime::Response>();
  }
  base::Result<brackenfold::prime::ComponentSet> GetAll() override {
    return None<brackenfold::prime::ComponentSet>();
  }
  base::Result<brackenfold::prime::ComponentSet> GetComponents(
      const std::vector<std::string>&) override {
    return None<brackenfold::prime::ComponentSet>();
  }
  base::Result<std::shared_ptr<const brackenfold::prime::House>> GetHouse() override {
    return None<std::shared_ptr<const brackenfold::prime::House>>();
  }
  base::Result<std::shared_ptr<const brackenfold::prime::Hub>> GetHub() override {
    return None<std::shared_ptr<const brackenfold::prime::Hub>>();
  }
  base::Result<brackenfold::prime::Modes> GetModes() override {
    return None<brackenfold::prime::Modes>();
  }
  base::Result<brackenfold::prime::Shortcuts> GetShortcuts() override {
    return None<brackenfold::prime::Shortcuts>();
  }
  base::Result<std::shared_ptr<const brackenfold::prime::State>> GetState() override {
    return std::make_shared<const brackenfold::prime::State>();
  }
  base::Result<brackenfold::prime::Timers> GetTimers() override {
    return None<brackenfold::prime::Timers>();
  }
  base::Result<std::shared_ptr<const brackenfold::prime::CorlundServices>> GetCorlundServices()
      override {
    return None<std::shared_ptr<const brackenfold::prime::CorlundServices>>();
  }
  base::Result<brackenfold::prime::Response> RunShortcut(std::int64_t) override {
    return None<brackenfold::prime::Response>();
  }

  // The meter history.
  base::Result<ampwise::series::Measurements> AmperageMeasurements(
      base::Time, base::Time, const std::vector<std::int64_t>&) override {
    return ampwise::series::Measurements{};
  }
  base::Result<ampwise::series::Measurements> EnergyMeasurements(
      base::Time, base::Time, const std::vector<std::int64_t>&) override {
    return ampwise::series::Measurements{};
  }
  base::Result<ampwise::series::Measurements> Measurements(
      base::Time, base::Time, const std::vector<std::int64_t>&) override {
    return ampwise::series::Measurements{};
  }
  base::Result<ampwise::series::Values> PowerMaximumValues(
      const std::vector<std::int64_t>&) override {
    return ampwise::series::Values{};
  }
  base::Result<ampwise::series::Measurements> PowerMeasurements(
      base::Time, base::Time, const std::vector<std::int64_t>&) override {
    return ampwise::series::Measurements{};
  }

  brackenfold::prime::Devices devices;
};

// The charger's starts that a lowering followed within kOneStep, after the start's own instant:
// a start under a power guard's bound takes the bound's current and phases before or with it.
std::vector<std::string> StartsCutAfter(const std::vector<Command>& commands) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const Command& start = commands[i];
    if (start.op != "start") continue;
    for (std::size_t j = i + 1; j < commands.size(); ++j) {
      const Command& c = commands[j];
      if (c.at.Sub(start.at) > kOneStep) break;
      if (c.device == start.device && c.at != start.at && c.after < c.before)
        out.push_back(fmt::format("device {}: a start at {}, then {} at {}", start.device,
                                  Local(start.at), c.what, Local(c.at)));
    }
  }
  return out;
}

// The reports to the hub's other services go nowhere; the replay is about the devices.
struct QuietReporters final : loadwarden::Reporter,
                              maxguard::Reporter,
                              priceguard::Reporter,
                              balanceguard::Reporter,
                              balanceguard::Watcher {
  base::Result<void> ReportStatus() override { return {}; }
  base::Result<void> ReportEligibleDevices() override { return {}; }
  base::Result<void> Watch() override { return {}; }
};

// What a day showed, kept for the tests that each check one promise.
struct DayOutcome {
  Tally tally;
  std::vector<Command> commands;
  std::vector<std::string> hourMismatches;  // the service's hour energy off the meter's reports
  std::vector<std::string> boilerOutside;   // when the boiler heated outside the cheap hours
  std::vector<std::string> aboveBound;      // when the charger charged above its guards' bound
  std::string chargerAtStop;                // what the charger had when the service was stopped
  std::string heldAtStop;                   // the guards' action for the charger then
  std::string heldAtStart;                  // and once the service started again
  std::map<int, bool> fullAfterNight;       // whether the tank was full at 06:00, by day
  std::string firstAfterPlugIn;             // the charger's first command after the car came
  std::string restoreAfterSession;          // what the charger is owed once its session ended
  std::string restoreReleased;              // and once guarding was switched off
  std::int64_t currentReleased = 0;         // once the car charges again after that
  std::string phasesReleased;
  std::string boilerReleased;
};

// The service's components over the device side, on a simulated environment, and the day's run.
class DayReplay {
 public:
  // Each component is built in one function of its own, in the order the service builds them.
  DayReplay() {
    base::log::SetLevel(base::log::Level::kWarning);  // a day's info lines would drown a failure
    cfg_ = ConfigureHousehold(dir_.path(), 2, 3, env_);
    EXPECT_TRUE(cfg_->Set(
        priceguard::settings::kChargingSchedules,
        priceguard::ChargingSchedules{priceguard::ChargingSchedule{
            .DeviceID = 3,
            .Schedules = {
                {.Enabled = true, .DaysOfWeek = {3}, .Hour = 7, .GuaranteedHours = 6}}}}));
    std::vector<std::int64_t> prices;
    for (int day = 0; day < 2; ++day)
      for (auto p : WinterDay()) prices.push_back(p);
    prices_->SetSchedule(priceguard::testing::Hourly(Tuesday(0), prices));

    store_ = newStore();
    household_ = newHousehold();
    newService();
  }

  ~DayReplay() {
    (void)tasks_->Stop();
    guards_.Stop();
    base::log::SetLevel(level_);
  }

  // From midnight to 07:30 the next morning, the car plugged in from 17:00 to 07:00; then
  // guarding is switched off for a minute.
  DayOutcome Run() {
    DayOutcome out;
    std::mt19937 noise(52);
    // The car comes 10 s after a tick of the loadwarden cycle (every 30 s), within the charger's
    // start-up hold-off at the next one.
    const Time plugIn = Tuesday(17).Add(10s), departure = Tuesday(31), end = Tuesday(31, 30);
    const Time restart = Tuesday(25, 30);  // the service is stopped and started again
    // What the main meter reported in the clock hour so far, kWh, each reading standing until the
    // next as the service counts it: what the household draws between two readings, after a
    // command, is in no reading.
    double meteredThisHour = 0;
    Amps reported{};
    std::size_t judged = 0;  // commands whose outcome was held against the bound

    household_->SetBase(DayLoad(env_.Now(), noise));
    {
      base::SimulatedEnvironment::Hold hold(env_);
      EXPECT_TRUE(tasks_->Start());
    }
    advance(0s);
    for (Time now = env_.Now(); now.Before(end) && !::testing::Test::HasFatalFailure();
         now = env_.Now()) {
      const auto local = now.In(priceguard::testing::Oslo());
      const bool report = now.Unix() % 10 == 5;
      if (now == restart) {
        out.chargerAtStop = fmt::format("{} A on {}, {}, the boiler {}", charger_->OfferedCurrent(),
                                        charger_->PhaseMode().String(), charger_->State().State,
                                        household_->Boiler()[1] > 0 ? "heating" : "off");
        out.heldAtStop = held();
        out.heldAtStart = this->restart();
      }
      if (now == plugIn) household_->Plug(true, now);
      if (now == departure) household_->Plug(false, now);
      if (report) {
        household_->SetBase(DayLoad(now, noise));
        household_->Report(now);
        reported = household_->Total();
      }
      settle();
      if (const auto commands = household_->Commands(); commands.size() > judged) {
        const bool toCharger =
            std::any_of(commands.begin() + static_cast<std::ptrdiff_t>(judged), commands.end(),
                        [&](const Command& c) { return c.device == charger_->ID(); });
        if (auto over = aboveItsBound(); toCharger && !over.empty())
          out.aboveBound.push_back(Local(now) + ": " + over);
        judged = commands.size();
      }
      // The service's energy of the hour at its last report, beside what the meter reported.
      if (report && local.Minute() == 59 && local.Second() == 55) {
        auto status = guards_.maxGuard->EnergyStatus();
        EXPECT_TRUE(status) << status.error().Text();
        if (status && std::fabs(status->Energy - meteredThisHour) > 0.01)
          out.hourMismatches.push_back(
              fmt::format("{:02}h: the service {:.3f} kWh, the meter's reports {:.3f}",
                          local.Hour(), status->Energy, meteredThisHour));
      }
      if (local.Hour() == 6 && local.Minute() == 0 && local.Second() == 0)
        out.fullAfterNight[local.Day()] = household_->TankFull();

      const Amps total = household_->Total(), boiler = household_->Boiler();
      out.tally.Add(now, kHalf, total, household_->Car(), now.Before(departure),
                    household_->LastCommand());
      if (boiler[1] > 0 && (local.Hour() < 1 || local.Hour() >= 6))
        out.boilerOutside.push_back(Local(now));
      const double hours = std::chrono::duration<double>(kHalf).count() / 3600;
      household_->Tank(kVolts * boiler[1] * hours / 1000, HotWater(local.Hour()) * hours);
      meteredThisHour =
          Tally::HourOf(now.Add(kHalf)) == Tally::HourOf(now)
              ? meteredThisHour + kVolts * (reported[0] + reported[1] + reported[2]) * hours / 1000
              : 0;
      advance(kHalf);
    }
    out.restoreAfterSession = owed();

    EXPECT_TRUE(cfg_->Set(loadwarden::settings::kEnabled, false));
    advance(kMeterReport * 6);
    out.restoreReleased = owed();
    household_->Plug(true, env_.Now());
    advance(kMeterReport * 18);
    out.currentReleased = charger_->OfferedCurrent();
    out.phasesReleased = charger_->PhaseMode().String();
    out.boilerReleased = boiler_->State().Mode;

    out.commands = household_->Commands();
    for (const auto& c : out.commands) {
      if (c.device != charger_->ID() || c.at.Before(plugIn)) continue;
      out.firstAfterPlugIn = fmt::format("{} {} s after", c.what, c.at.Sub(plugIn) / 1s);
      break;
    }
    std::cout << out.tally.Figures(out.commands, *charger_) << "\n";
    for (const auto& [day, full] : out.fullAfterNight)
      std::cout << fmt::format("tank at 06:00 on the {}th: {}\n", day, full ? "full" : "heating");
    return out;
  }

 private:
  // The restore the charger is owed, as "<current> A <phases>"; empty when none is held.
  std::string owed() const {
    auto a = guards_.scheduler->EffectiveBalancingAction(charger_->ID());
    if (!a || a->TargetOfferedCurrentSource != schedule::RestoreSource) return "";
    return fmt::format("{} A {}", a->TargetOfferedCurrent, a->TargetPhaseMode.String());
  }

  template <typename T>
  static T Must(base::Result<T> r, std::string_view what) {
    EXPECT_TRUE(r) << what << ": " << r.error().Text();
    return r ? std::move(*r) : T{};
  }

  // The real store over the inventory, its device list built once; readings are kept 70 minutes,
  // not the shipped day: the guards read the clock hour and the last 60 minutes, and every max
  // guard cycle goes through all the points kept.
  std::shared_ptr<dm::Store> newStore() {
    auto store =
        dm::NewStore(dm::NewExtractor(config::ExtractorConfigOf(cfg_->Model().DeviceManager),
                                      dm::AllDeviceTypes()),
                     inventory_, inventory_, inventory_, bus_, 24h, kKept, env_);
    EXPECT_TRUE(store->refreshDevices(true));
    return store;
  }

  // The device side over the store's devices, which report what they were told before the day:
  // the charger free at its full current on all phases, the boiler on.
  std::shared_ptr<HubHousehold> newHousehold() {
    auto household = std::make_shared<HubHousehold>(env_, bus_, store_);
    charger_ = store_->GetLoadBalancingCapableCarChargerByID(3);
    boiler_ = store_->GetControllerByID(2);
    std::string kinds;
    for (const auto& d : store_->GetDevices()) kinds += fmt::format(" {}:{}", d->ID(), d->Type());
    EXPECT_TRUE(charger_ && boiler_ && store_->GetMainMeter()) << "the store's devices:" << kinds;
    const Time now = env_.Now();
    store_->recordMaxCurrent(*charger_, kCarAmps, now);
    store_->recordOfferedCurrent(*charger_, kCarAmps, now);
    store_->recordPhaseMode(*charger_, kThreePhases, now);
    store_->recordState(*charger_, dm::NewStateValue("ready_to_charge"), now);
    store_->recordState(*boiler_, dm::NewModeStateValue("normal"), now);
    return household;
  }

  // The guards' action for the charger, as "<current> A (<its source>) <phases> (<its source>)";
  // empty when none is held.
  std::string held() const {
    auto a = guards_.scheduler->EffectiveBalancingAction(charger_->ID());
    if (!a) return "";
    return fmt::format("{} A ({}) {} ({})", a->TargetOfferedCurrent, a->TargetOfferedCurrentSource,
                       a->TargetPhaseMode.String(), a->TargetPhaseModeSource);
  }

  // What a charging car draws at `current` on the phases of `mode`, in W.
  static double Draw(std::int64_t current, const dm::PhaseMode& mode) {
    const auto phases = std::ranges::count(mode.String(), 'L');
    return kVolts * static_cast<double>(std::min(current, kCarAmps) * phases);
  }

  // The charger's settings, when it charges above what the guards' action allows; empty when it
  // does not or no guard holds an action.
  std::string aboveItsBound() const {
    if (charger_->State().State != "charging") return "";
    auto a = guards_.scheduler->EffectiveBalancingAction(charger_->ID());
    if (!a || a->TargetOfferedCurrentSource == schedule::RestoreSource) return "";
    if (Draw(charger_->OfferedCurrent(), charger_->PhaseMode()) <=
        Draw(a->TargetOfferedCurrent, a->TargetPhaseMode))
      return "";
    return fmt::format("the charger at {} A on {}, the guards' action {}",
                       charger_->OfferedCurrent(), charger_->PhaseMode().String(), held());
  }

  // A stop of the service and its start over the same files: the service stops in its order,
  // the scheduler's and the operation logger's writers saving what waits for the disk as they end
  // before the database closes; the new store knows the devices only from the hub, and the guards
  // start from what the database holds. Returns the guards' action for the charger as the
  // started service holds it before its first cycle.
  std::string restart() {
    EXPECT_TRUE(tasks_->Stop());
    guards_.Stop();
    tasks_.reset();
    guards_ = {};
    db_.reset();
    store_ = newStore();
    household_->Restarted(store_, env_.Now());
    charger_ = store_->GetLoadBalancingCapableCarChargerByID(3);
    boiler_ = store_->GetControllerByID(2);
    newService();
    std::string resumed = held();
    base::SimulatedEnvironment::Hold hold(env_);
    EXPECT_TRUE(tasks_->Start());
    return resumed;
  }

  // What the service builds over the store and the device side, its tasks not yet started.
  void newService() {
    db_ = Must(brackenfold::database::NewDatabase(dir_.path(), env_), "database");
    deviceManager_ = newDeviceManager();
    guards_ = Must(NewGuards(cfg_, store_, db_, bus_, prices_, deviceManager_, dir_.path(), env_),
                   "guards");
    tasks_ = newTasks();
  }

  std::shared_ptr<dm::Manager> newDeviceManager() {
    return dm::NewManager(household_, bus_, *cfg_, env_);
  }

  // The guards' own tasks at the shipped intervals, on the task manager's threads.
  std::unique_ptr<brackenfold::task::Manager> newTasks() {
    auto lw = guards_.loadwarden;
    return brackenfold::task::NewManager(
        brackenfold::task::Combine(
            {loadwarden::Task(cfg_, guards_.loadwarden, reporters_, store_),
             maxguard::Task(cfg_, guards_.maxGuard, reporters_, guards_.loadwarden, store_),
             priceguard::Task(
                 cfg_, guards_.priceGuard, reporters_, [lw] { return lw->IsEnabled(); }, store_),
             balanceguard::Task(cfg_, guards_.balanceGuard, guards_.loadwarden, reporters_,
                                reporters_, store_)}),
        env_);
  }

  // What the device side's reports set off has settled: the listener's workers, the executions
  // and the tasks all wait on the environment again, for an event or a time still to come.
  void settle() { env_.Advance(0s); }

  // Moves the day on by `d`: the tasks due run on their threads, and what they set off settles.
  void advance(base::Duration d) { env_.Advance(d); }

  base::SimulatedEnvironment env_{Tuesday(0), base::SimulatedEnvironment::Advancing::kByHand};
  const base::log::Level level_ = base::log::GetLevel();
  brackenfold::database::testing::TempDir dir_{"day"};
  std::shared_ptr<config::Service> cfg_;
  std::shared_ptr<event::Manager> bus_ = event::NewManager(env_, 10);
  std::shared_ptr<Inventory> inventory_ = std::make_shared<Inventory>();
  std::shared_ptr<dm::Store> store_;
  std::shared_ptr<dm::Controller> boiler_;
  std::shared_ptr<dm::LoadBalancingCapableCarCharger> charger_;
  std::shared_ptr<HubHousehold> household_;
  std::shared_ptr<QuietReporters> reporters_ = std::make_shared<QuietReporters>();
  std::shared_ptr<priceguard::testing::FakeEnergyPriceManager> prices_ =
      std::make_shared<priceguard::testing::FakeEnergyPriceManager>();
  std::shared_ptr<brackenfold::database::Database> db_;
  std::shared_ptr<dm::Manager> deviceManager_;
  Guards guards_;
  std::unique_ptr<brackenfold::task::Manager> tasks_;
};

// The day is replayed once; each test checks one promise of it.
class DayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DayReplay replay;
    day_ = std::make_unique<DayOutcome>(replay.Run());
  }
  static void TearDownTestSuite() { day_.reset(); }

  static inline std::unique_ptr<DayOutcome> day_;
};

TEST_F(DayTest, NoClockHourIsOverTheLimit) {
  ASSERT_TRUE(day_);
  for (const auto& h : day_->tally.Hours())
    EXPECT_LE(h.kwh, 5.0) << "the hour from " << Local(h.start);
}

// The service's own command lowers a phase over the fuse by the next meter report.
TEST_F(DayTest, NoPhaseIsOverTheFuseLongerThanOneMeterReport) {
  ASSERT_TRUE(day_);
  for (const auto& o : day_->tally.OverFuses())
    EXPECT_LE(o.length, kMeterReport)
        << "over the fuse from " << Local(o.from) << " for " << o.length / 1s << " s at up to "
        << o.peak << " A, after " << o.cause;
}

// Also across an hour's start: a raise at 04:40 into what that hour's light start had left was
// taken back at 05:00, on one phase, and raised again at 05:40, every hour of the car's night.
TEST_F(DayTest, NoDeviceGetsOppositeCommandsWithinFiveMinutes) {
  ASSERT_TRUE(day_);
  const auto reversals = Reversals(day_->commands);
  EXPECT_THAT(reversals, IsEmpty())
      << reversals.size() << " reversals within " << kOppositeWindow / 1min
      << " min, the first:" << First(reversals);
}

// The car plugged in at 17:00:10, a dear hour, starts charging by itself at 16 A on three phases;
// the price guard's stop comes with the next cycle, 20 s later, and does not wait out the
// charger's start-up hold-off to the cycle after: held for that, the car drew 11 kW for 50 s,
// far above the max guard's 7 A on one phase.
TEST_F(DayTest, ACarThatStartsByItselfInADearHourIsStoppedAtTheNextCycle) {
  ASSERT_TRUE(day_);
  EXPECT_EQ(day_->firstAfterPlugIn, "stop 20 s after");
}

// Each start of the car's charging under the max guard (at 01:00 beside the boiler and the
// dishwasher, after each of its pauses) takes the guards' current and phases with it, and no
// command, after the service's start at 01:30 either, leaves the charger above them.
TEST_F(DayTest, TheChargerStartsAndStaysWithinItsGuardsAction) {
  ASSERT_TRUE(day_);
  const auto cut = StartsCutAfter(day_->commands);
  EXPECT_THAT(cut, IsEmpty()) << First(cut);
  EXPECT_THAT(day_->aboveBound, IsEmpty()) << First(day_->aboveBound);
}

// The car's six cheap hours 00-06, cut by the max guard and never raised beyond what the next
// hour allows, still charge it more than those hours at the least current a charger offers, 6 A
// on one phase.
TEST_F(DayTest, TheCarIsChargedByItsDeparture) {
  ASSERT_TRUE(day_);
  EXPECT_GT(day_->tally.CarEnergy(), 6 * 6 * kVolts / 1000);
}

// The service stopped at 01:30, while the boiler heats and the max guard holds the charger on one
// phase, starts again with the max guard's action as it was; what it then sends is judged by the
// checks of the whole day (no step above that action, no opposite steps, the hour's energy).
TEST_F(DayTest, AStartInTheNightResumesTheGuardsAction) {
  ASSERT_TRUE(day_);
  EXPECT_THAT(day_->chargerAtStop,
              MatchesRegex("([6-9]|1[0-5]) A on NL1, charging, the boiler heating"));
  EXPECT_THAT(day_->heldAtStop, HasSubstr(maxguard::kServiceName));
  EXPECT_EQ(day_->heldAtStart, day_->heldAtStop);
}

TEST_F(DayTest, TheBoilerHeatsOnlyInTheCheapHoursAndIsFullAfterTheNight) {
  ASSERT_TRUE(day_);
  EXPECT_THAT(day_->boilerOutside, IsEmpty())
      << "the boiler heated outside the cheap hours 01-06, first at "
      << (day_->boilerOutside.empty() ? "" : day_->boilerOutside[0]);
  EXPECT_EQ(day_->fullAfterNight, (std::map<int, bool>{{16, true}, {17, true}}));
}

// Every hour, the hour of the start at 01:30 too, counts what the main meter reported, and not the
// first reading after a start stretched back over the hour.
TEST_F(DayTest, TheServicesHourEnergyIsTheHouseholds) {
  ASSERT_TRUE(day_);
  EXPECT_THAT(day_->hourMismatches, IsEmpty()) << First(day_->hourMismatches, 40);
}

// The charger the guards cut is owed what it had before them, its 16 A on all phases, from the
// end of its session on: its idle adapter takes no command, so it gets them once the car charges
// again, here after guarding was switched off.
TEST_F(DayTest, TheChargerIsGivenBackWhatItHadOnAllPhases) {
  ASSERT_TRUE(day_);
  const std::string owed = fmt::format("{} A {}", kCarAmps, kThreePhases.String());
  EXPECT_EQ(day_->restoreAfterSession, owed) << "after its session";
  EXPECT_EQ(day_->restoreReleased, owed) << "once guarding is off";
  EXPECT_EQ(day_->currentReleased, kCarAmps) << "once the car charges again";
  EXPECT_EQ(day_->phasesReleased, kThreePhases.String()) << "once the car charges again";
}

// Switching guarding off at 07:30 ends the price guard's "keep_scaled_down" span of 06:00-24:00;
// the boiler gets back the "normal" it had before the price guard first took it at midnight.
TEST_F(DayTest, GuardingSwitchedOffGivesTheBoilerBack) {
  ASSERT_TRUE(day_);
  EXPECT_EQ(day_->boilerReleased, "normal");
}

}  // namespace
}  // namespace loadwarden::tasks
