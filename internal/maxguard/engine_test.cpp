#include "internal/maxguard/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "internal/schedule/testing/times.h"

// GCC 12 at -O3 takes a member of the large case tables below for uninitialised
// (-Wmaybe-uninitialized); every member is written. Only for this file: the package's other
// test files share its translation unit.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace loadwarden::maxguard {
namespace {

using namespace std::chrono_literals;
using base::Time;
using base::Zone;
using charger::Device;
using charger::PhaseMode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace ch = charger;

using schedule::testing::At;

// A charger that can switch between one and three phases on a TN grid, with a car that draws
// 32 A on three phases, charging steadily.
Device Switchable(std::int64_t id, PhaseMode mode, std::int64_t offered) {
  Device d;
  d.ID = id;
  d.Active = true;
  d.IsChargingStable = true;
  d.PhaseMode = std::move(mode);
  d.CurrentLimit = offered;
  d.Power = 230.0 * static_cast<double>(offered) *
            static_cast<double>(ch::PhaseModeToPhases(d.PhaseMode).size());
  d.MaximumCurrentLimit = 32;
  d.SupportsAdjustingPhaseMode = true;
  d.SupportedPhaseModes = {ch::PhaseModeNL1L2L3, ch::PhaseModeNL1, ch::PhaseModeNL2,
                           ch::PhaseModeNL3};
  d.ConnectionPhases = 3;
  d.ConnectionEarthing = ch::GridTypeTN;
  d.Supports3PhaseCharging = ch::FeatureStatusSupported;
  d.Supports32AmperesCharging = ch::FeatureStatusSupported;
  return d;
}

// The same charger held in its mode: phase balancing off.
Device Fixed(std::int64_t id, PhaseMode mode, std::int64_t offered, std::int64_t max = 32) {
  Device d = Switchable(id, std::move(mode), offered);
  d.SupportsAdjustingPhaseMode = false;
  d.MaximumCurrentLimit = max;
  return d;
}

// `d` after `change`.
template <typename F>
Device with(Device d, F change) {
  change(d);
  return d;
}

// The ladder as runs of consecutive currents on one phase count: "1:7-20 3:7-32".
std::string Describe(const devicePossibilities& l) {
  std::string out;
  const auto& p = l.possibilities;
  for (std::size_t i = 0; i < p.size();) {
    std::size_t j = i;
    while (j + 1 < p.size() && p[j + 1].phases == p[i].phases &&
           p[j + 1].currentLimit == p[j].currentLimit + 1)
      ++j;
    if (!out.empty()) out += " ";
    out += fmt::format("{}:{}", p[i].phases, p[i].currentLimit);
    if (j > i) out += fmt::format("-{}", p[j].currentLimit);
    i = j + 1;
  }
  return out;
}

std::string Present(const devicePossibilities& l) {
  const auto& s = l.possibilities.at(l.atIndex);
  return fmt::format("{}:{} {}W", s.phases, s.currentLimit, s.expectedPower);
}

TEST(Ladder, StepsByMaximumCapabilityAndMode) {
  struct Case {
    const char* name;
    Device d;
    std::string ladder;
  };
  const Case cases[] = {
      {"switchable 32 A", Switchable(1, ch::PhaseModeNL1L2L3, 16), "1:7-20 3:7-32"},
      {"car without 32 A",
       with(Switchable(1, ch::PhaseModeNL1L2L3, 16),
            [](Device& d) { d.Supports32AmperesCharging = "unsupported"; }),
       "1:7-16 3:7-16"},
      {"car without 32 A, maximum 13 A",
       with(Fixed(1, ch::PhaseModeNL1L2L3, 10, 13),
            [](Device& d) { d.Supports32AmperesCharging = "unsupported"; }),
       "3:7-13"},
      {"fixed three phases", Fixed(1, ch::PhaseModeNL1L2L3, 16), "3:7-32"},
      {"fixed three phases, car on one",
       with(Fixed(1, ch::PhaseModeNL1L2L3, 16),
            [](Device& d) { d.Supports3PhaseCharging = "unsupported"; }),
       "1:7-32"},
      {"fixed one phase", Fixed(1, ch::PhaseModeNL1, 16), "1:7-32"},
      {"fixed phase pair", Fixed(1, ch::PhaseModeL1L2, 10, 16), "1:7-16"},
      {"switchable, car on one phase",
       with(Switchable(1, ch::PhaseModeNL1, 16),
            [](Device& d) { d.Supports3PhaseCharging = "unsupported"; }),
       "1:7-32"},
      {"switchable without NL1L2L3",
       with(Switchable(1, ch::PhaseModeL1L2, 16),
            [](Device& d) {
              d.SupportedPhaseModes = {ch::PhaseModeL1L2L3, ch::PhaseModeL1L2};
            }),
       "1:7-32"},
      {"one connection phase",
       with(Switchable(1, ch::PhaseModeNL1L2L3, 16), [](Device& d) { d.ConnectionPhases = 1; }),
       "3:7-32"},
      {"maximum 7 A",
       with(Switchable(1, ch::PhaseModeNL1L2L3, 7), [](Device& d) { d.MaximumCurrentLimit = 7; }),
       "1:7 3:7"},
      {"maximum 6 A",
       with(Switchable(1, ch::PhaseModeNL1L2L3, 6), [](Device& d) { d.MaximumCurrentLimit = 6; }),
       ""},
      {"fixed NL1L2L3 without supported modes",
       with(Fixed(1, ch::PhaseModeNL1L2L3, 16), [](Device& d) { d.SupportedPhaseModes = {}; }), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto l = newDevicePossibilities(c.d);
    EXPECT_EQ(l.id, 1);
    EXPECT_EQ(Describe(l), c.ladder);
    for (std::size_t i = 1; i < l.possibilities.size(); ++i)
      EXPECT_LT(l.possibilities[i - 1].expectedPower, l.possibilities[i].expectedPower);
  }
  const auto full = newDevicePossibilities(Switchable(1, ch::PhaseModeNL1L2L3, 16));
  EXPECT_EQ(full.possibilities.front(), (devicePossibility{1, 7, 1610}));
  EXPECT_EQ(full.possibilities[13], (devicePossibility{1, 20, 4600}));
  EXPECT_EQ(full.possibilities[14], (devicePossibility{3, 7, 4830}));
  EXPECT_EQ(full.possibilities.back(), (devicePossibility{3, 32, 22080}));
}

TEST(Ladder, PresentStep) {
  struct Case {
    const char* name;
    Device d;
    double drawn;  // the largest phase current
    std::string present;
  };
  const Case cases[] = {
      {"offered 16 A on three phases", Switchable(1, ch::PhaseModeNL1L2L3, 16), 15.2,
       "3:16 11040W"},
      {"offered 16 A on one phase", Switchable(1, ch::PhaseModeNL2, 16), 15.2, "1:16 3680W"},
      {"offered off the ladder, drawn 9.5 A", Switchable(1, ch::PhaseModeNL1L2L3, 6), 9.5,
       "3:10 6900W"},
      {"offered off the ladder, drawn 9.49 A", Switchable(1, ch::PhaseModeNL1L2L3, 6), 9.49,
       "3:9 6210W"},
      {"offered off the ladder, drawing little", Switchable(1, ch::PhaseModeNL1L2L3, 6), 3,
       "3:7 4830W"},
      {"offered and drawn off the ladder", Switchable(1, ch::PhaseModeNL1L2L3, 6), 40, "1:7 1610W"},
      {"phase pair counts as one phase", Fixed(1, ch::PhaseModeL1L2, 10), 9, "1:10 2300W"},
      {"three-phase mode, car on one phase",
       with(Switchable(1, ch::PhaseModeNL1L2L3, 16),
            [](Device& d) {
              d.Supports3PhaseCharging = "unsupported";
              d.LoadedPhases = {ch::PhaseL1};
            }),
       15, "1:16 3680W"},
      {"three-phase mode, loaded phases not known",
       with(Switchable(1, ch::PhaseModeNL1L2L3, 16),
            [](Device& d) { d.Supports3PhaseCharging = "unsupported"; }),
       15, "1:16 3680W"},
      {"three-phase mode, two-phase car",
       with(Fixed(1, ch::PhaseModeNL1L2L3, 16),
            [](Device& d) {
              d.Supports3PhaseCharging = "unsupported";
              d.LoadedPhases = {ch::PhaseL1, ch::PhaseL2};
            }),
       15, "1:16 7360W"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = c.d;
    d.Currents = {{ch::PhaseL1, c.drawn}, {ch::PhaseL2, c.drawn / 2}, {ch::PhaseL3, 0}};
    EXPECT_EQ(Present(newDevicePossibilities(d)), c.present);
  }
}

// A ladder of one-phase steps 7 to 16 A (230 W apart) at `current`.
devicePossibilities OnePhaseAt(std::int64_t id, std::int64_t current) {
  auto l = newDevicePossibilities(Fixed(id, ch::PhaseModeNL1, current, 16));
  EXPECT_EQ(l.possibilities.at(l.atIndex).currentLimit, current);
  return l;
}

std::vector<std::int64_t> Currents(const std::vector<devicePossibilities>& ls) {
  std::vector<std::int64_t> out;
  for (const auto& l : ls) out.push_back(l.possibilities[l.atIndex].currentLimit);
  return out;
}

TEST(Ladder, StepsDownInTurnAndStopsAtTheFirstStepThatIsEnough) {
  struct Case {
    const char* name;
    std::int64_t first, second;
    double available;
    bool enough;
    std::vector<std::int64_t> after;
  };
  const Case cases[] = {
      {"first, second, first again", 16, 16, -600, true, {14, 15}},
      {"exactly enough", 16, 16, -460, true, {15, 15}},
      {"a ladder at its lowest is passed over", 7, 9, -300, true, {7, 7}},
      {"not enough", 8, 7, -300, false, {7, 7}},
      {"both at the lowest", 7, 7, -1, false, {7, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<devicePossibilities> ls{OnePhaseAt(1, c.first), OnePhaseAt(2, c.second)};
    EXPECT_EQ(stepDown(ls, c.available), c.enough);
    EXPECT_EQ(Currents(ls), c.after);
  }
}

TEST(Ladder, StepsUpInTurnWhileAStepFits) {
  // Three-phase steps are 690 W apart, one-phase steps 230 W.
  auto three = [] { return newDevicePossibilities(Fixed(1, ch::PhaseModeNL1L2L3, 7, 16)); };
  struct Case {
    const char* name;
    double available;
    std::vector<std::int64_t> after;
  };
  const Case cases[] = {
      {"one step each", 1000, {8, 8}},
      {"the big step is skipped while the small one goes on", 1200, {8, 9}},
      {"nothing fits", 229, {7, 7}},
      {"to the top", 1e9, {16, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<devicePossibilities> ls{three(), OnePhaseAt(2, 7)};
    stepUp(ls, c.available);
    EXPECT_EQ(Currents(ls), c.after);
  }
  std::vector<devicePossibilities> empty{newDevicePossibilities(Fixed(1, ch::PhaseModeNL1, 6, 6))};
  stepUp(empty, 1e9);
  EXPECT_FALSE(stepDown(empty, -1));
}

// A status at `t` with 15 kWh limit, 5 % buffer, `energy` used so far.
EnergyStatus Status(Time t, double energy, double power, double baseline15 = 0) {
  EnergyStatus s;
  s.Time = t;
  s.SafetyBuffer = 0.05;
  s.EnergyLimit = 15;
  s.Energy = energy;
  s.Power = power;
  s.PowerBaseline15 = baseline15;
  return s;
}

class EngineTest : public ::testing::Test {
 protected:
  BalanceDecision Balance(EnergyStatus s, std::vector<Device> devices, double comingBack = 0) {
    return engine_->Balance(Data{std::move(s), std::move(devices), {}, 0, comingBack});
  }
  WaitDecision Wait(EnergyStatus s, std::vector<Device> devices) {
    return engine_->Wait(Data{std::move(s), std::move(devices)});
  }

  base::FakeClock clock_{At(12, 10)};
  std::shared_ptr<Engine> engine_ = NewEngine(clock_);
};

TEST_F(EngineTest, BalanceWithoutActiveChargers) {
  // On the hour the power limit is 14250 W, the tolerance 375 W.
  struct Case {
    const char* name;
    double baseline;
    bool enough;
  };
  Device idle = Switchable(1, ch::PhaseModeNL1L2L3, 16);
  idle.Active = false;
  for (auto [name, baseline, enough] :
       {Case{"below the limit", 10000, true}, Case{"above by less than the tolerance", 14600, true},
        Case{"above by more than the tolerance", 14700, false}}) {
    SCOPED_TRACE(name);
    auto r = Balance(Status(At(12, 0), 0, baseline, baseline), {idle});
    EXPECT_EQ(r.enough, enough);
    EXPECT_THAT(r.recommendations, IsEmpty());
  }
}

TEST_F(EngineTest, BalanceOutsideTheLastFiveMinutes) {
  // On the hour: power limit 14250 W; the charger draws 2300 W at 10 A.
  struct Case {
    const char* name;
    double baseline15;
    bool enough;
    std::int64_t current;
    double power = 0;       // the present power
    double comingBack = 0;  // W of a device a guard holds off that comes back within minutes
  };
  const Case cases[] = {
      {"room for four steps up and the tolerance", 10625, true, 14},
      {"room to the top", 0, true, 16},
      {"exceeded within the tolerance", 12000, true, 10},
      {"exceeded beyond what the charger can give", 13000, false, 7},
      {"exceeded, two steps down", 12400, true, 8},
      // Right after another load came on the baseline still has room the present power has not:
      // a raise made on it was taken back minutes later.
      {"room in the baseline, none in the present power", 11000, true, 10, 14250},
      {"the present power leaves one step and the tolerance", 11000, true, 11, 13625},
      // A step down chosen on the baseline alone right after another load came on was taken back
      // an ampere a minute as the average caught up. The present power counts beyond the
      // tolerance, so that a reading's noise does not step down once more; whether the ladder is
      // enough, and a pause follows, stays the baseline's verdict.
      {"exceeded, the present power beyond the tolerance asks a step more", 12400, true, 7, 15200},
      {"exceeded, the present power asks beyond the ladder", 12400, true, 7, 16000},
      {"exceeded, the present power a little higher", 12400, true, 8, 14900},
      // A boiler its thermostat switched off a minute ago is still in the baseline: a step down
      // to what the baseline asked was raised again 2 A every two minutes as it caught up.
      {"exceeded, the present power lower within the tolerance", 12400, true, 10, 13000},
      {"exceeded, a load gone, the present power beyond the tolerance", 13300, false, 9, 14800},
      // A raise into the room of a boiler the guard had paused was cut minutes after it came back.
      {"room for four steps, a paused boiler of 3000 W comes back", 10625, true, 10, 0, 3000},
      {"room for four steps, 230 W of it comes back", 10625, true, 13, 0, 230},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Balance(Status(At(12, 0), 0, c.power, c.baseline15),
                     {Fixed(5, ch::PhaseModeNL1, 10, 16)}, c.comingBack);
    EXPECT_EQ(r.enough, c.enough);
    EXPECT_THAT(r.recommendations, ElementsAre(Recommendation{5, c.current, ch::PhaseModeNL1}));
  }
}

// A raise to the energy left at 03:54 was cut at 04:00, and one at 04:40 at 05:00, when the hour's
// limit was back at a whole hour's constant power: a raise needs room in that too, at any minute.
TEST_F(EngineTest, ARaiseFitsTheNextHour) {
  // A whole hour's constant power is 14250 W. The charger draws 2300 W at 10 A, the rest of the
  // household 10625 W, which leaves four steps and the tolerance in it.
  struct Case {
    const char* name;
    Time at;
    double energy;  // kWh used
    std::int64_t current;
  };
  const Case cases[] = {
      {"on the hour", At(12, 0), 0, 14},
      {"a light first half left 24500 W at 12:30", At(12, 30), 2, 14},
      {"10 kWh used left 23182 W at 12:49", At(12, 49), 10, 14},
      {"and 31875 W at 12:52", At(12, 52), 10, 14},
      {"a heavy first half left 13700 W, less than the next hour", At(12, 30), 7.4, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Balance(Status(c.at, c.energy, 12925, 10625), {Fixed(5, ch::PhaseModeNL1, 10, 16)});
    EXPECT_THAT(r.recommendations, ElementsAre(Recommendation{5, c.current, ch::PhaseModeNL1}));
  }
}

TEST_F(EngineTest, BalanceAtMinute55StepsOnlyDownToTheMidpoint) {
  // At 12:55 with 14 kWh used: power limit 3000 W, unbuffered 12000 W, midpoint 7500 W.
  struct Case {
    const char* name;
    double power;
    std::int64_t current;
  };
  const Case cases[] = {
      {"far below: no step up", 1000, 16},
      {"above the midpoint within the tolerance", 7800, 16},
      {"above by 1000 W: five steps down", 8500, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Balance(Status(At(12, 55), 14, c.power), {Fixed(5, ch::PhaseModeNL1, 16, 16)});
    EXPECT_TRUE(r.enough);
    EXPECT_THAT(r.recommendations, ElementsAre(Recommendation{5, c.current, ch::PhaseModeNL1}));
  }
}

TEST_F(EngineTest, RecommendsForActiveChargersWithALadderInDeviceOrder) {
  Device idle = Fixed(2, ch::PhaseModeNL1, 10, 16);
  idle.Active = false;
  Device tiny = Fixed(3, ch::PhaseModeNL1, 6, 6);
  auto r = Balance(Status(At(12, 0), 0, 0, 0), {Fixed(4, ch::PhaseModeNL1, 10, 16), idle, tiny,
                                                Fixed(1, ch::PhaseModeNL2, 7, 8)});
  EXPECT_THAT(r.recommendations, ElementsAre(Recommendation{4, 16, ch::PhaseModeNL1},
                                             Recommendation{1, 8, ch::PhaseModeNL2}));
  auto actions = r.recommendations.toBalancingActions();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].Source, "max_guard");
  EXPECT_EQ(actions[0].DeviceID, 4);
  EXPECT_EQ(actions[0].TargetOfferedCurrent, 16);
  EXPECT_EQ(actions[1].TargetPhaseMode, ch::PhaseModeNL2);
  EXPECT_EQ(base::json::Write(r.recommendations[1]).value_or(""),
            R"({"device_id":1,"target_current_limit":8,"target_phase_mode":"NL2"})");
}

// A charger started at its full current was cut a minute later, its phases half a minute after
// that: one that may start is given the step the room leaves it, on the baseline and the present
// power both, after the active chargers' steps. One without a car gets nothing.
TEST_F(EngineTest, AChargerThatMayStartIsGivenTheStepTheRoomLeaves) {
  // On the hour: power limit 14250 W, tolerance 375 W; one-phase steps 1610-4600 W, three-phase
  // 4830-22080 W.
  Device starting = with(Switchable(1, ch::PhaseModeNL1L2L3, 16), [](Device& d) {
    d.Active = false;
    d.CanStart = true;
    d.Power = 0;
  });
  struct Case {
    const char* name;
    double baseline15, power;
    std::vector<Device> others;
    std::vector<Recommendation> want;
    double mayComeOn = 0;
  };
  const std::vector<Case> cases{
      {"room for 11040 W and the tolerance", 2600, 2600, {}, {{1, 16, ch::PhaseModeNL1L2L3}}},
      {"the baseline leaves one phase", 10000, 3000, {}, {{1, 16, ch::PhaseModeNL1}}},
      {"the present power leaves one phase", 3000, 10000, {}, {{1, 16, ch::PhaseModeNL1}}},
      {"no room: the lowest step", 14000, 14000, {}, {{1, 7, ch::PhaseModeNL1}}},
      {"after an active charger's raise",
       3000,
       5300,
       {Fixed(5, ch::PhaseModeNL1, 10, 16)},
       {{5, 16, ch::PhaseModeNL1}, {1, 10, ch::PhaseModeNL1L2L3}}},
      {"no car", 3000, 3000, {with(starting, [](Device& d) { d.CanStart = false; })}, {}},
      // The price guard starts the boiler with the charger: the charger started on the room the
      // boiler took a second later was cut minutes after.
      {"a boiler of 3000 W may come on", 3000, 3000, {}, {{1, 11, ch::PhaseModeNL1L2L3}}, 3000},
      {"a device of unknown power may come on",
       3000,
       3000,
       {},
       {{1, 7, ch::PhaseModeNL1}},
       std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Device> devices = c.others;
    if (c.others.empty() || c.others[0].Active) devices.push_back(starting);
    auto r = engine_->Balance(
        Data{Status(At(12, 0), 0, c.power, c.baseline15), devices, {}, c.mayComeOn});
    EXPECT_TRUE(r.enough);
    EXPECT_EQ(r.recommendations, Recommendations(c.want.begin(), c.want.end()));
  }
}

TEST_F(EngineTest, TargetPhaseMode) {
  // 400 W too much at 12:00: one 690 W three-phase step down is enough, one-phase steps of
  // 230 W take two; the step below 7 A on three phases is 20 A on one phase.
  auto downOne = [](double power) { return Status(At(12, 0), 0, 0, 14250 + 400 - power); };
  struct Case {
    const char* name;
    Device d;
    ch::Currents meter;  // the main meter's phase currents
    Recommendation want;
  };
  const Case cases[] = {
      {"no phase balancing keeps the mode",
       Fixed(1, ch::PhaseModeNL1L2L3, 8, 16),
       {},
       {1, 7, ch::PhaseModeNL1L2L3}},
      {"a three-phase step",
       Switchable(1, ch::PhaseModeNL1L2L3, 8),
       {},
       {1, 7, ch::PhaseModeNL1L2L3}},
      {"one phase onto one phase keeps the mode",
       Switchable(1, ch::PhaseModeNL2, 12),
       {},
       {1, 10, ch::PhaseModeNL2}},
      {"phase pair keeps the mode",
       with(Switchable(1, ch::PhaseModeL1L2, 12),
            [](Device& d) {
              d.ConnectionEarthing = ch::GridTypeTT;
              d.SupportedPhaseModes = {ch::PhaseModeL1L2L3, ch::PhaseModeL1L2};
            }),
       {},
       {1, 10, ch::PhaseModeL1L2}},
      {"car without three phases keeps NL1L2L3",
       with(Switchable(1, ch::PhaseModeNL1L2L3, 12),
            [](Device& d) { d.Supports3PhaseCharging = "unsupported"; }),
       {},
       {1, 10, ch::PhaseModeNL1L2L3}},
      {"a two-phase car steps 460 W at a time",
       with(Switchable(1, ch::PhaseModeNL1L2L3, 12),
            [](Device& d) {
              d.Supports3PhaseCharging = "unsupported";
              d.LoadedPhases = {ch::PhaseL1, ch::PhaseL2};
            }),
       {},
       {1, 11, ch::PhaseModeNL1L2L3}},
      {"IT grid",
       with(Switchable(1, ch::PhaseModeNL1L2L3, 7),
            [](Device& d) { d.ConnectionEarthing = ch::GridTypeIT; }),
       {},
       {1, 19, ch::PhaseModeL3L1}},
      {"the least loaded phase",
       Switchable(1, ch::PhaseModeNL1L2L3, 7),
       {{ch::PhaseL1, 12}, {ch::PhaseL2, 9}, {ch::PhaseL3, 4}},
       {1, 19, ch::PhaseModeNL3}},
      {"equal loads: the first",
       Switchable(1, ch::PhaseModeNL1L2L3, 7),
       {{ch::PhaseL1, 5}, {ch::PhaseL2, 5}, {ch::PhaseL3, 5}},
       {1, 19, ch::PhaseModeNL1}},
      {"the least loaded supported phase",
       with(Switchable(1, ch::PhaseModeNL1L2L3, 7),
            [](Device& d) {
              d.SupportedPhaseModes = {ch::PhaseModeNL1L2L3, ch::PhaseModeNL3, ch::PhaseModeNL2};
            }),
       {{ch::PhaseL1, 2}, {ch::PhaseL2, 9}, {ch::PhaseL3, 4}},
       {1, 19, ch::PhaseModeNL3}},
      {"one supported one-phase mode",
       with(Switchable(1, ch::PhaseModeNL1L2L3, 7),
            [](Device& d) {
              d.SupportedPhaseModes = {ch::PhaseModeNL1L2L3, ch::PhaseModeNL2};
            }),
       {{ch::PhaseL1, 2}, {ch::PhaseL2, 9}, {ch::PhaseL3, 4}},
       {1, 19, ch::PhaseModeNL2}},
      {"no supported one-phase mode keeps the mode",
       with(Switchable(1, ch::PhaseModeNL1L2L3, 7),
            [](Device& d) {
              d.SupportedPhaseModes = {ch::PhaseModeNL1L2L3, ch::PhaseModeL1L2L3};
            }),
       {},
       {1, 19, ch::PhaseModeNL1L2L3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = engine_->Balance(Data{downOne(c.d.Power), {c.d}, c.meter});
    EXPECT_THAT(r.recommendations, ElementsAre(c.want));
  }
}

TEST_F(EngineTest, WaitReasonsInOrder) {
  // The engine's clock reads 12:10:00.
  const Time now = At(12, 10);
  auto active = [](auto change) {
    Device d = Switchable(1, ch::PhaseModeNL1, 10);
    change(d);
    return d;
  };
  const EnergyStatus calm = Status(At(12, 10), 0, 3000, 1000);
  const EnergyStatus troubled = Status(At(12, 10), 0, 3000, 20000);  // limit 17100 W
  const EnergyStatus endCalm = Status(At(12, 55), 14, 5000);         // unbuffered 12000 W
  const EnergyStatus endTroubled = Status(At(12, 55), 14, 13000);
  const EnergyStatus endInLocalZoneOnly = Status(At(12, 25).In(Zone::Fixed(19800)), 0, 3000);
  auto unstable = [](Device& d) { d.IsChargingStable = false; };
  struct Case {
    const char* name;
    EnergyStatus status;
    std::vector<Device> devices;
    WaitReason reason;  // empty: no hold
  };
  const Case cases[] = {
      {"balanced 44 s ago",
       calm,
       {active([&](Device& d) { d.LastBalanceAt = now.Add(-44s); })},
       WaitReasonDevicesRecentlyBalanced},
      {"balanced 45 s ago",
       calm,
       {active([&](Device& d) { d.LastBalanceAt = now.Add(-45s); })},
       ""},
      {"recent balance before a phase switch",
       calm,
       {active([&](Device& d) { d.LastBalanceAt = now.Add(-1s); }),
        active([](Device& d) { d.SwitchingPhases = true; })},
       WaitReasonDevicesRecentlyBalanced},
      {"switching phases",
       endTroubled,
       {active([](Device& d) { d.SwitchingPhases = true; })},
       WaitReasonPhaseModeChange},
      {"phase mode changed 89 s ago",
       troubled,
       {active([&](Device& d) { d.LastPhaseModeChangeAt = now.Add(-89s); })},
       WaitReasonPhaseModeChange},
      {"phase mode changed 90 s ago",
       calm,
       {active([&](Device& d) { d.LastPhaseModeChangeAt = now.Add(-90s); })},
       ""},
      {"unstable charging", calm, {active(unstable)}, WaitReasonUnstableCharging},
      {"unstable charging of an inactive charger",
       calm,
       {active([](Device& d) {
         d.IsChargingStable = false;
         d.Active = false;
       })},
       ""},
      {"unstable charging in trouble", troubled, {active(unstable)}, ""},
      {"unstable charging at the end of the hour",
       endCalm,
       {active(unstable)},
       WaitReasonUnstableCharging},
      {"unstable charging in trouble at the end of the hour", endTroubled, {active(unstable)}, ""},
      {"end of the hour", endCalm, {active([](Device&) {})}, WaitReasonNoIncreaseTowardsEnd},
      {"end of the hour in trouble", endTroubled, {active([](Device&) {})}, ""},
      {"minute 54", Status(At(12, 54, 59), 0, 3000), {active([](Device&) {})}, ""},
      {"minute 55 on the local clock only", endInLocalZoneOnly, {active([](Device&) {})}, ""},
      {"nothing to wait for", calm, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Wait(c.status, c.devices);
    EXPECT_EQ(w.hold, !c.reason.empty());
    EXPECT_EQ(w.reason, c.reason);
  }
}

TEST(Data, Questions) {
  Device a = Switchable(1, ch::PhaseModeNL1, 10);  // 2300 W
  a.LastBalanceAt = At(12, 1);
  a.LastPausedAt = At(11, 0);
  Device b = Switchable(2, ch::PhaseModeNL1L2L3, 10);  // 6900 W, not active
  b.Active = false;
  b.LastBalanceAt = At(12, 3);
  b.LastPhaseModeChangeAt = At(11, 30);
  const Data data{Status(At(12, 0), 0, 5000, 11000), {a, b}};
  EXPECT_EQ(data.LastBalanceAt(), At(12, 3));
  EXPECT_EQ(data.LastPhaseModeChangeAt(), At(11, 30));
  EXPECT_EQ(data.LastPausedAt(), At(11, 0));
  EXPECT_TRUE(Data{}.LastBalanceAt().IsZero());
  EXPECT_FALSE(data.HasOngoingPhaseModeChange());
  EXPECT_FALSE(data.HasActiveUnstableCharging());
  EXPECT_DOUBLE_EQ(data.BaselinePower(), 13300);
  EXPECT_FALSE(data.BaselinePowerExceeded());  // limit 14250 W
  const Data over{Status(At(12, 0), 0, 5000, 12000), {a, b}};
  EXPECT_TRUE(over.BaselinePowerExceeded());
  EXPECT_TRUE(over.BaselineOrUnbufferedLimitExceeded());
  // In the last five minutes only the present power counts.
  const Data end{Status(At(12, 55), 14, 11000, 50000), {a, b}};
  EXPECT_TRUE(end.BaselinePowerExceeded());
  EXPECT_FALSE(end.BaselineOrUnbufferedLimitExceeded());
}

}  // namespace
}  // namespace loadwarden::maxguard

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic pop
#endif
