// One winter weekday evening and night of a household replayed on a simulated clock: a base load,
// a 3 kW water boiler on L2 and a 16 A three-phase car charger under all three guards, a 5 kWh
// hour limit and a 25 A main fuse. The real scheduler, executor, guards and event listener run as
// the service wires them over a simulated environment; the test drives the guards' tasks from its
// own loop, second by second, and the device side draws what it was last commanded.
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
#include "brackenfold/database/database.h"
#include "brackenfold/database/testing/temp_dir.h"
#include "brackenfold/event/listener.h"
#include "brackenfold/event/manager.h"
#include "internal/balanceguard/manager.h"
#include "internal/balanceguard/tasks.h"
#include "internal/config/service.h"
#include "internal/devicemanager/events.h"
#include "internal/devicemanager/session.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_store.h"
#include "internal/loadwarden/manager.h"
#include "internal/loadwarden/testing/fake_executor.h"
#include "internal/priceguard/manager.h"
#include "internal/priceguard/routes.h"
#include "internal/priceguard/testing/fakes.h"
#include "internal/priceguard/testing/fixtures.h"
#include "internal/tasks/testing/household.h"

namespace loadwarden::tasks {
namespace {

namespace dm = devicemanager;
namespace event = brackenfold::event;
using namespace std::chrono_literals;
using base::Time;
using priceguard::testing::Oslo;

using namespace testing;  // NOLINT: the household's fixtures

// Tuesday 16 December 2025 in Oslo at the hour (24 and on: the next day).
Time Evening(int hour, int min = 0) { return Tuesday(hour, min); }

// The device side as the device manager: each command takes effect at once and is confirmed at
// once with the report the device would send (the real device manager's wait for that report
// would stall the replay); as the hub's adapters do, a charger that is not charging takes and
// confirms no current or phase command, which the real device manager sends without a wait.
class ManagedHousehold final : public Household, public dm::Manager {
 public:
  using Household::Household;

  base::Result<void> BalanceLoad(dm::LoadBalancingCapableCarCharger& c, std::int64_t current,
                                 std::stop_token) override {
    std::lock_guard lock(mu_);
    log(c, "current", fmt::format("current {} A", current));
    if (!c.IsScaledUp()) return unanswered();
    c.recordOfferedCurrent(current, clock_.Now());
    applied();
    bus_->Publish(dm::newOfferedCurrentUpdateEvent(c.ID(), current));
    return {};
  }
  base::Result<void> RevertController(dm::Controller& c, const dm::StateValue& state,
                                      std::stop_token) override {
    return setState(c, state, "revert");
  }
  base::Result<void> ScaleDownController(dm::Controller& c) override {
    return setState(c,
                    c.ID() == boiler_->ID() ? dm::NewModeStateValue("off")
                                            : dm::NewStateValue("ready_to_charge"),
                    "scale down");
  }
  base::Result<void> ScaleUpController(dm::Controller& c, std::stop_token) override {
    return setState(
        c,
        c.ID() == boiler_->ID() ? dm::NewModeStateValue("normal") : dm::NewStateValue("charging"),
        "scale up");
  }
  base::Result<void> SetPhaseMode(dm::LoadBalancingCapableCarCharger& c, const dm::PhaseMode& mode,
                                  std::stop_token) override {
    std::lock_guard lock(mu_);
    log(c, "phases", "phases " + mode.String());
    if (!c.IsScaledUp()) return unanswered();
    c.recordPhaseMode(mode, clock_.Now());
    applied();
    bus_->Publish(dm::newPhaseModeUpdateEvent(c.ID(), mode));
    return {};
  }
  // Every command is confirmed and nobody controls the devices by hand, so of the device
  // manager's hold-offs only the charger's after a change of its state could apply; it would
  // delay a command to a later cycle, never spare one, and is left out.
  bool ShouldBackoff(const dm::Controller&, dm::CommandKind) const override { return false; }

 private:
  static base::Result<void> unanswered() {
    return base::Fail(base::Error::Wrap(dm::errCommandTimeout(),
                                        "device manager: the idle charger did not confirm"));
  }
  base::Result<void> setState(dm::Controller& c, const dm::StateValue& state,
                              std::string_view what) {
    std::lock_guard lock(mu_);
    const bool charger = c.ID() == charger_->ID();
    // Without a car the charger cannot start: its confirmation never comes.
    if (charger && !plugged_ && state.State == "charging")
      return base::Fail("device manager: the charger did not confirm its state");
    log(c, std::string(what), fmt::format("{} to {}{}", what, state.State, state.Mode));
    c.recordState(state, clock_.Now());
    applied();
    bus_->Publish(dm::newStateUpdateEvent(c.ControllerID(), state));
    return {};
  }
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
    cfg_ = ConfigureHousehold(dir_.path(), boiler_->ControllerID(), charger_->ControllerID(), env_);
    ASSERT_FALSE(HasFatalFailure());

    std::vector<std::int64_t> prices;
    for (int day = 0; day < 2; ++day)
      for (auto p : WinterDay()) prices.push_back(p);
    prices_->SetSchedule(priceguard::testing::Hourly(Evening(0), prices));

    store_->SetDevices({meter_, boiler_, charger_});
    store_->SetReady(true);
    charger_->recordMaxCurrent(kCarAmps, env_.Now());
    charger_->recordOfferedCurrent(kCarAmps, env_.Now());
    charger_->recordPhaseMode(kThreePhases, env_.Now());
    charger_->recordState(dm::NewStateValue("ready_to_charge"), env_.Now());
    boiler_->recordState(dm::NewModeStateValue("normal"), env_.Now());

    auto db = brackenfold::database::NewDatabase(dir_.path(), env_);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    auto guards = NewGuards(cfg_, store_, db_, bus_, prices_, household_, dir_.path(), env_);
    ASSERT_TRUE(guards) << guards.error().Text();
    guards_ = std::move(*guards);
  }

  void TearDown() override {
    guards_.Stop();
    base::log::SetLevel(level_);
  }

  // What was set off has settled: the listener's workers and the executions all wait on the
  // environment again, for an event or a time still to come.
  void Settle() { env_.Advance(0s); }

  // One run of a task, with what it sets off.
  template <typename F>
  void Run(std::string_view what, F run) {
    if (auto r = run(); !r) ADD_FAILURE() << what << ": " << r.error().Text();
    Settle();
  }

  base::SimulatedEnvironment env_{Evening(17), base::SimulatedEnvironment::Advancing::kByHand};
  base::log::Level level_ = base::log::Level::kInfo;
  brackenfold::database::testing::TempDir dir_{"evening"};
  std::shared_ptr<config::Service> cfg_;
  std::shared_ptr<event::Manager> bus_ = event::NewManager(env_, 10);
  std::shared_ptr<dm::Meter> meter_ = dm::testing::NewTestMeter(1, env_);
  std::shared_ptr<dm::Controller> boiler_ = dm::testing::NewTestWaterBoiler(2, env_);
  std::shared_ptr<dm::LoadBalancingCapableCarCharger> charger_ =
      dm::testing::NewTestLoadBalancingCapableCarCharger(3, env_);
  std::shared_ptr<dm::testing::FakeStore> store_ = std::make_shared<dm::testing::FakeStore>();
  std::shared_ptr<priceguard::testing::FakeEnergyPriceManager> prices_ =
      std::make_shared<priceguard::testing::FakeEnergyPriceManager>();
  std::shared_ptr<ManagedHousehold> household_ =
      std::make_shared<ManagedHousehold>(env_, bus_, meter_, boiler_, charger_);
  std::shared_ptr<brackenfold::database::Database> db_;
  Guards guards_;
};

// The night the guards once spent undoing each other: with the boiler on L2 in the cheap hours
// the balance guard asked for three phases the max guard's power could not give, the charger was
// sent back to one phase and its current then hunted between 8 and 9 A; and the charger whose
// session ended kept its cut current when it charged again.
TEST_F(EveningTest, TheGuardsKeepFuseAndHourWithoutUndoingEachOtherAndGiveTheChargerBack) {
  std::mt19937 noise(49);
  const Time plugIn = Evening(17), departure = Evening(31), end = Evening(31, 30);
  Tally tally;
  std::size_t seenCommands = 0;
  std::string lastCommand;

  household_->SetBase(BaseLoad(env_.Now(), noise));
  household_->Plug(true, plugIn);
  Settle();
  for (Time now = plugIn; now.Before(end); env_.Advance(1s), now = env_.Now()) {
    const std::int64_t s = now.Sub(plugIn) / 1s;
    if (now == departure) household_->Plug(false, now);
    if (s % (kMeterReport / 1s) == 0) {
      household_->SetBase(BaseLoad(now, noise));
      household_->Report(now);
      Settle();
      // The balance guard's own task, beside the cycle each main-meter report forces.
      Run("balance guard", [&] { return guards_.balanceGuard->Guard(false); });
    }
    if (s % 30 == 0) {
      Run("loadwarden", [&] { return guards_.loadwarden->Guard(); });
      Run("max guard", [&] { return guards_.maxGuard->ApplySchedule(); });
      Run("price guard", [&] { return guards_.priceGuard->ApplySchedule(); });
    }
    if (HasFatalFailure()) return;

    // What the household drew over this second, with every command of it in force.
    if (household_->CommandCount() > seenCommands) {
      lastCommand = household_->LastCommand();
      seenCommands = household_->CommandCount();
    }
    tally.Add(now, 1s, household_->Total(), household_->Car(), now.Before(departure), lastCommand);
  }

  // The night as a reader wants it.
  const auto commands = household_->Commands();
  std::cout << tally.Figures(commands, *charger_) << "\n";

  // A phase over the fuse is lowered by the cycle of the next meter report.
  for (const auto& o : tally.OverFuses())
    EXPECT_LE(o.length, kMeterReport)
        << "over the fuse from " << Local(o.from) << " for " << o.length / 1s << " s at up to "
        << o.peak << " A, after " << o.cause;

  // No device's draw is moved back within five minutes while the rest of the household stays
  // steady: a start with its current and phases, or a current change with a phase switch, within
  // a minute counts as one step.
  const auto reversals = Reversals(commands);
  EXPECT_TRUE(reversals.empty()) << reversals.size() << " reversals within "
                                 << kOppositeWindow / 1min
                                 << " min, the first:" << First(reversals);

  // The charger whose session ended is owed what it had before the guards, its 16 A on three
  // phases: held for its next charging and sent to the idle charger once, which it did not take.
  auto restore = guards_.scheduler->EffectiveBalancingAction(charger_->ID());
  ASSERT_TRUE(restore);
  EXPECT_EQ(restore->TargetOfferedCurrentSource, schedule::RestoreSource);
  EXPECT_EQ(restore->TargetOfferedCurrent, kCarAmps);
  EXPECT_EQ(restore->TargetPhaseMode, kThreePhases);
  EXPECT_EQ(std::ranges::count_if(commands,
                                  [&](const Command& c) {
                                    return c.device == charger_->ID() && !c.at.Before(departure) &&
                                           (c.op == "current" || c.op == "phases");
                                  }),
            1);
}

// A main-meter report over the fuse changes the charger's action alone: the cycle it sets off
// passes the charger, not the boiler beside it that its user holds on, which only the interval's
// sweep passes again. The cycle runs as the service runs it, over an executor that only counts.
TEST_F(EveningTest, AMainMeterReportThatChangesOneChargersActionPassesThatChargerAlone) {
  auto passes = std::make_shared<loadwarden::testing::FakeScheduleExecutor>();
  ASSERT_TRUE(guards_.listener->Stop());
  guards_.loadwarden = loadwarden::NewManager(cfg_, passes, store_, guards_.scheduler, env_);
  guards_.listener = NewGuardListener(env_, bus_, store_, db_, guards_.loadwarden,
                                      guards_.priceGuard, guards_.balanceGuard, guards_.detector);
  ASSERT_TRUE(guards_.listener->Start());
  std::size_t seen = 0;
  const auto passed = [&] {
    std::vector<std::int64_t> out;
    const auto calls = passes->Calls();
    for (std::size_t i = seen; i < calls.size(); ++i) out.push_back(calls[i].deviceID);
    seen = calls.size();
    return out;
  };
  auto held =
      schedule::NewSpan(boiler_->ControllerID(), Evening(17), Evening(18), schedule::TierOverride,
                        "", schedule::SpanTypeKeepScaledUp, "user", false);
  ASSERT_TRUE(guards_.scheduler->AddScheduleSpan(held));
  household_->SetBase({4, 4, 4});
  household_->Plug(true, env_.Now());
  for (int i = 0; i < 6; ++i) {
    env_.Advance(kMeterReport);
    household_->Report(env_.Now());
    Settle();
  }
  auto before = guards_.scheduler->EffectiveBalancingAction(charger_->ID());
  ASSERT_TRUE(before) << "the balance guard holds the charger";
  (void)passed();
  ASSERT_TRUE(guards_.loadwarden->Guard());
  EXPECT_THAT(passed(), ::testing::ElementsAre(boiler_->ID(), charger_->ID()));

  household_->SetBase({14, 12, 12});  // 30 A on L1 with the car's 16 A: over the 25 A fuse
  env_.Advance(kMeterReport);
  household_->Report(env_.Now());
  Settle();
  auto after = guards_.scheduler->EffectiveBalancingAction(charger_->ID());
  ASSERT_TRUE(after);
  EXPECT_LT(after->TargetOfferedCurrent, before->TargetOfferedCurrent)
      << "the balance guard answered the overload";
  EXPECT_THAT(passed(), ::testing::ElementsAre(charger_->ID()));
}

}  // namespace
}  // namespace loadwarden::tasks
