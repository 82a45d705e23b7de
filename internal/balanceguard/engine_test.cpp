/*
 * Checks the balance guard's arithmetic and decisions by building one cycle's data by hand and
 * comparing the result with figures worked out beforehand. Small builders supply the usual charger
 * and household, and a case then changes the fields it is about. The room on each phase is tried
 * first, then the reasons to hold a cycle, then the advice itself, and last its conversion into
 * actions, spans and JSON. Tests that run through several cycles write the last advice back into
 * the charger themselves, because the engine takes the present mode and current from the snapshot
 * alone.
 */
#include "internal/balanceguard/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/balanceguard/testing/fake_config_service.h"

namespace loadwarden::balanceguard {
namespace {

using namespace std::chrono_literals;
using charger::Currents;
using charger::Device;
using charger::FeatureStatus;
using charger::FeatureStatusSupported;
using charger::FeatureStatusUnknown;
using charger::FeatureStatusUnsupported;
using charger::PhaseL1;
using charger::PhaseL2;
using charger::PhaseL3;
using charger::PhaseMode;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A fixed instant, so that the ages counted back from it are exact and a back-off can be tried at
// its very last second.
const base::Time kNow = base::Time::Unix(1'700'000'000);

using FakeConfig = balanceguard::testing::FakeConfigService;

// An active, stable charger on a TN grid with three connection phases that can switch between
// its four neutral modes; offered 0 A and drawing nothing, so it adds nothing to the baseline.
// What a recommendation tells the charger, whatever choices it gives the merge besides.
MATCHER_P(Decides, want, "") {
  // The defaulted operator== would also compare Choices and FollowsPhase, which a wanted value
  // built from these four fields leaves empty; a case on three phases with a list of choices would
  // then fail although its decision is right.
  return arg.DeviceID == want.DeviceID && arg.TargetCurrentLimit == want.TargetCurrentLimit &&
         arg.TargetPhaseMode == want.TargetPhaseMode && arg.Pause == want.Pause;
}

// The offer of 0 A matters: it lies below the 7 A minimum, so FuseCurrent applies no raise margin
// and Choice sets no UnboundCurrent. A test about either has to set CurrentLimit to 7 A or more
// itself.
Device Charger(std::int64_t id = 7, std::string mode = "NL1L2L3") {
  return Device{.ID = id,
                .Active = true,
                .Currents = {{PhaseL1, 0}, {PhaseL2, 0}, {PhaseL3, 0}},
                .PhaseMode = PhaseMode(mode),
                .IsChargingStable = true,
                .SupportsAdjustingPhaseMode = true,
                .MaximumCurrentLimit = 32,
                .SupportedPhaseModes = {charger::PhaseModeNL1, charger::PhaseModeNL2,
                                        charger::PhaseModeNL3, charger::PhaseModeNL1L2L3},
                .ConnectionPhases = 3,
                .ConnectionEarthing = charger::GridTypeTN};
}

// The four back-offs differ, so an age can lie inside one and outside another: 6 s is past the
// overload back-off but within the balancing one, and 60 s is past the balancing back-off but
// within the one for phase changes. The ages in WaitReasons depend on these values.
Household Fuse(std::int64_t limit, double threshold, Currents currents) {
  return Household{.Currents = std::move(currents),
                   .CurrentLimit = limit,
                   .Threshold = threshold,
                   .BalancingBackoff = 45s,
                   .OverloadBackoff = 5s,
                   .PhaseChangeBackoff = 95s,
                   .PauseBackoff = 60s};
}

// A household that leaves exactly `l1`, `l2`, `l3` whole amperes to the chargers.
Household Leaving(double l1, double l2, double l3) {
  // With a threshold of 1.0 the whole 20 A is allowed, so a phase carrying 20 - 9 = 11 A leaves 9
  // A. This holds while the charger consumes nothing; any consumption is taken off the baseline
  // and adds to the room. A fraction goes through the rounding of Available, so 6.7 counts as 6
  // and 7.9 as 8.
  return Fuse(20, 1.0, {{PhaseL1, 20 - l1}, {PhaseL2, 20 - l2}, {PhaseL3, 20 - l3}});
}

TEST(Data, BaselineAndAvailable) {
  // 25 A "balanced": 22.5 A per phase; the charger draws 10 A on each phase.
  Device d = Charger();
  // Offer and draw differ on purpose: the baseline below comes out right only with the 10 A
  // measured, not with the 16 A offered.
  d.CurrentLimit = 16;
  d.Currents = {{PhaseL1, 10}, {PhaseL2, 10}, {PhaseL3, 10}};
  Data data{.Household = Fuse(25, 0.9, {{PhaseL1, 18}, {PhaseL2, 12}, {PhaseL3, 12}}),
            .Devices = {d}};
  // The charger's own 10 A comes off each phase: 18 - 10 = 8 on L1 and 12 - 10 = 2 on the others.
  EXPECT_EQ(data.Baseline(), (Currents{{PhaseL1, 8}, {PhaseL2, 2}, {PhaseL3, 2}}));
  // L1 has 22.5 - 8 + 0.2 = 14.7, floored to 14; L2 and L3 have 22.5 - 2 + 0.2 = 20.7, floored to
  // 20.
  EXPECT_EQ(data.Available(), (Currents{{PhaseL1, 14}, {PhaseL2, 20}, {PhaseL3, 20}}));

  // A charger that draws more than the meter shows never makes the baseline negative; a phase
  // the meter never reported counts as 0.
  data.Household = Fuse(25, 0.9, {{PhaseL1, 5}});
  // L1 would be 5 - 10 = -5 without the clamp, and its room would then come out at 27 A, more than
  // the 25 A fuse itself.
  EXPECT_EQ(data.Baseline(), (Currents{{PhaseL1, 0}, {PhaseL2, 0}, {PhaseL3, 0}}));
  EXPECT_EQ(data.Available(), (Currents{{PhaseL1, 22}, {PhaseL2, 22}, {PhaseL3, 22}}));

  // Not active: nothing is subtracted.
  data.Devices[0].Active = false;
  data.Household = Fuse(25, 0.9, {{PhaseL1, 18}, {PhaseL2, 12}, {PhaseL3, 12}});
  // The snapshot still carries 10 A in Currents, yet the baseline equals the meter: an inactive
  // charger's readings must not be credited as room.
  EXPECT_EQ(data.Baseline(), (Currents{{PhaseL1, 18}, {PhaseL2, 12}, {PhaseL3, 12}}));
}

TEST(Data, AvailableRoundsUpFromPointEight) {
  // Each case is floor(18 - baseline + 0.2). 10.125 gives 8.075 and so 8, while 10.25 gives 7.95
  // and so 7. At 19.5 the sum is -1.3, and the floor goes down to -2 rather than towards 0, so a
  // lack of room is not understated.
  struct Case {
    double baseline;
    double want;
  };
  // 20 A "balanced" allows 18 A.
  for (auto c : std::vector<Case>{{10.125, 8}, {10.25, 7}, {18, 0}, {19.5, -2}, {0, 18}}) {
    SCOPED_TRACE(c.baseline);
    Data data{.Household = Fuse(20, 0.9, {{PhaseL1, c.baseline}}), .Devices = {}};
    EXPECT_EQ(data.Available().at(PhaseL1), c.want);
  }
}

TEST(Household, Overload) {
  // L1 sits exactly on the limit of 25 × 0.9 = 22.5 A and must not be reported, because the
  // comparison is strict; L2 is over by a hundredth of an ampere and must be.
  Household h = Fuse(25, 0.9, {{PhaseL1, 22.5}, {PhaseL2, 22.51}, {PhaseL3, 30}});
  EXPECT_DOUBLE_EQ(h.MaxAllowedCurrent(), 22.5);
  EXPECT_TRUE(h.IsOverloaded());
  EXPECT_THAT(h.OverloadedPhases(), UnorderedElementsAre(PhaseL2, PhaseL3));
  // The whole map is replaced, so L2 and L3 have no entry at all. OverloadedPhases walks the
  // entries present, and a phase without one cannot count as overloaded.
  h.Currents = {{PhaseL1, 22.5}};
  EXPECT_FALSE(h.IsOverloaded());
}

// The reason returned depends on the order of the checks in Wait: balancing back-off unless
// overloaded, ongoing pause, ongoing phase change, phase-change back-off, overload back-off,
// unsteady charging. Several cases meet two conditions at once to pin which one wins, so moving a
// check changes their results. The cases at exactly 45 s and 95 s pin that a back-off is over at
// its last instant, since Within compares strictly.
TEST(Engine, WaitReasons) {
  struct Case {
    std::string name;
    std::function<void(Data&)> setup;
    bool hold;
    WaitReason reason;
  };
  // 30 A is above the 22.5 A allowed, and one phase over the limit is enough for an overload.
  const auto overload = [](Data& d) { d.Household.Currents[PhaseL1] = 30; };
  const std::vector<Case> cases{
      {"nothing to wait for", [](Data&) {}, false, ""},
      {"balanced 30 s ago", [](Data& d) { d.Devices[0].LastBalanceAt = kNow.Add(-30s); }, true,
       WaitReasonDevicesRecentlyBalanced},
      // An overload waits for the overload back-off alone, not for the balancing back-off.
      {"overloaded, balanced 6 s ago",
       [&](Data& d) {
         d.Devices[0].LastBalanceAt = kNow.Add(-6s);
         overload(d);
       },
       false, ""},
      {"overloaded, balanced 3 s ago",
       [&](Data& d) {
         d.Devices[0].LastBalanceAt = kNow.Add(-3s);
         overload(d);
       },
       true, WaitReasonHouseholdOverloaded},
      {"overloaded, phase changed 60 s ago",
       [&](Data& d) {
         // The balancing 60 s ago is past both of its back-offs, so what holds the cycle is the 95
         // s after a phase change, which is checked before the overload and is not shortened by
         // it.
         d.Devices[0].LastBalanceAt = kNow.Add(-60s);
         d.Devices[0].LastPhaseModeChangeAt = kNow.Add(-60s);
         overload(d);
       },
       true, WaitReasonPhaseModeChange},
      {"overloaded, paused 30 s ago",
       [&](Data& d) {
         // The overload skips the 45 s balancing back-off, which would otherwise have given its
         // own reason at 30 s. The pause is checked next, and its 60 s still run.
         d.Devices[0] = Device{.ID = 7,
                               .LastBalanceAt = kNow.Add(-30s),
                               .LastPausedAt = kNow.Add(-30s),
                               .Paused = true};
         overload(d);
       },
       true, WaitReasonChargingCurrentlyPaused},
      {"balanced exactly 45 s ago", [](Data& d) { d.Devices[0].LastBalanceAt = kNow.Add(-45s); },
       false, ""},
      {"latest balancing of any charger counts",
       [](Data& d) {
         // The first charger alone would let the cycle through; the latest time over the chargers
         // is what counts, so the second one's 10 s hold it.
         d.Devices[0].LastBalanceAt = kNow.Add(-10min);
         d.Devices[1].LastBalanceAt = kNow.Add(-10s);
       },
       true, WaitReasonDevicesRecentlyBalanced},
      {"paused 30 s ago",
       [](Data& d) {
         d.Devices[0] = Device{.ID = 7, .LastPausedAt = kNow.Add(-30s), .Paused = true};
       },
       true, WaitReasonChargingCurrentlyPaused},
      {"paused 90 s ago: not held whatever the stability",
       [](Data& d) {
         // Once the pause back-off has passed, Wait returns at once. The switching second charger
         // set below would otherwise hold the cycle, so this pins that the later checks are not
         // reached while a charger is paused.
         d.Devices[0] = Device{.ID = 7, .LastPausedAt = kNow.Add(-90s), .Paused = true};
         d.Devices[1].SwitchingPhases = true;
       },
       false, ""},
      {"switching phases", [](Data& d) { d.Devices[1].SwitchingPhases = true; }, true,
       WaitReasonPhaseModeChange},
      {"phase changed 60 s ago",
       [](Data& d) { d.Devices[0].LastPhaseModeChangeAt = kNow.Add(-60s); }, true,
       WaitReasonPhaseModeChange},
      {"phase changed 95 s ago",
       [](Data& d) { d.Devices[0].LastPhaseModeChangeAt = kNow.Add(-95s); }, false, ""},
      {"overloaded, balanced 50 s ago: balanced although unstable",
       [&](Data& d) {
         overload(d);
         d.Devices[0].LastBalanceAt = kNow.Add(-50s);
         d.Devices[0].IsChargingStable = false;
       },
       false, ""},
      {"overloaded within a longer overload back-off",
       [&](Data& d) {
         overload(d);
         // Made longer than the 45 s balancing back-off, so that a balancing 50 s ago is past that
         // one and only the overload back-off can hold the cycle.
         d.Household.OverloadBackoff = 60s;
         d.Devices[0].LastBalanceAt = kNow.Add(-50s);
       },
       true, WaitReasonHouseholdOverloaded},
      {"a charger that is not charging has no steady charge",
       [](Data& d) { d.Devices[1] = Device{.ID = 8}; }, true, WaitReasonUnstableCharging},
  };
  // The engine keeps a reference to the clock, so the clock is declared first and lives until
  // after the last call.
  auto clock = base::FakeClock(kNow);
  auto engine = NewEngine(std::make_shared<FakeConfig>(), clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no change carries over. Two steady chargers and 10 A against
    // 22.5 A allowed give no reason to wait, and a case adds the ones it needs.
    Data data{.Household = Fuse(25, 0.9, {{PhaseL1, 10}, {PhaseL2, 10}, {PhaseL3, 10}}),
              .Devices = {Charger(7), Charger(8)}};
    c.setup(data);
    // Comparing the pair also checks that the reason is empty when the cycle is not held.
    EXPECT_EQ(engine->Wait(data), std::make_pair(c.hold, c.reason));
  }
}

TEST(Engine, Balancers) {
  struct Case {
    std::string name;
    std::function<void(Device&)> setup;
    Household household;
    PhaseMode mode;
    std::int64_t current;  // 7 with a pause when the engine pauses
    bool pause = false;
  };
  // The mode is captured by value because the returned function is stored in the case table and
  // runs after the argument is gone.
  const auto in = [](std::string mode) {
    return [mode](Device& d) { d.PhaseMode = PhaseMode(mode); };
  };
  const auto none = [](Device&) {};
  // In the first case L1 has 5 A, less than 7, so three phases drop out, and L2 comes first of the
  // single phases with 9 A. Wherever the fuse allows nothing, FuseCurrent yields 0 and Calculate
  // turns that into a pause at 7 A; a charger maximum of 0 takes the same path, since the lesser
  // of maximum and room is then 0.
  const std::vector<Case> cases{
      {"three phases to the best single phase", none, Leaving(5, 9, 8), charger::PhaseModeNL2, 9},
      {"three phases fit", none, Leaving(7, 9, 8), charger::PhaseModeNL1L2L3, 7},
      {"three phases fit, 3-phase charging supported",
       [](Device& d) { d.Supports3PhaseCharging = FeatureStatusSupported; }, Leaving(12, 9, 10),
       charger::PhaseModeNL1L2L3, 9},
      {"a car that cannot charge on three phases moves to one",
       [](Device& d) { d.Supports3PhaseCharging = FeatureStatusUnsupported; }, Leaving(10, 12, 11),
       charger::PhaseModeNL2, 12},
      {"no supported single phase with room: stays and pauses",
       [](Device& d) {
         // L2 and L3 have room but their modes are not supported, and L1 has only 5 A. No choice
         // is left, so the present mode is put forward with a current of 0, which becomes the
         // pause.
         d.Supports3PhaseCharging = FeatureStatusUnsupported;
         d.SupportedPhaseModes = {charger::PhaseModeNL1, charger::PhaseModeNL1L2L3};
       },
       Leaving(5, 9, 8), charger::PhaseModeNL1L2L3, 7, true},
      {"one phase to a better one", in("NL2"), Leaving(8, 6, 5), charger::PhaseModeNL1, 8},
      {"one phase stays while it has room", in("NL2"), Leaving(9, 8, 5), charger::PhaseModeNL2, 8},
      {"one phase cannot move to an unsupported one",
       [](Device& d) {
         // The search for a better phase starts at L1 with 8 A, finds its mode unsupported,
         // reaches the present phase L2 and stops. The charger keeps NL2, where 6 A is below the
         // minimum.
         d.PhaseMode = charger::PhaseModeNL2;
         d.SupportedPhaseModes = {charger::PhaseModeNL2, charger::PhaseModeNL1L2L3};
       },
       Leaving(8, 6, 5), charger::PhaseModeNL2, 7, true},
      {"one phase to three with 8 A on every phase", in("NL1"), Leaving(8, 9, 8),
       charger::PhaseModeNL1L2L3, 8},
      {"7 A on every phase is not enough to return to three", in("NL1"), Leaving(7, 7, 7),
       charger::PhaseModeNL1, 7},
      {"one phase stays when the car cannot charge on three",
       [](Device& d) {
         d.PhaseMode = charger::PhaseModeNL1;
         d.Supports3PhaseCharging = FeatureStatusUnsupported;
       },
       Leaving(7, 7, 7), charger::PhaseModeNL1, 7},
      {"one phase stays on a charger without NL1L2L3",
       [](Device& d) {
         // All three phases have at least 8 A, enough to return to three, so it is the missing
         // mode alone that keeps the charger on L1 with its 9 A.
         d.PhaseMode = charger::PhaseModeNL1;
         d.SupportedPhaseModes = {charger::PhaseModeNL1, charger::PhaseModeNL2,
                                  charger::PhaseModeNL3};
       },
       Leaving(9, 8, 10), charger::PhaseModeNL1, 9},
      {"below 7 A on a target phase pauses", none, Leaving(6, 6, 6), charger::PhaseModeNL1L2L3, 7,
       true},
      {"a maximum of 0 pauses", [](Device& d) { d.MaximumCurrentLimit = 0; }, Leaving(20, 20, 20),
       charger::PhaseModeNL1L2L3, 7, true},
      {"the 16 A cap", [](Device& d) { d.Supports32AmperesCharging = FeatureStatusUnsupported; },
       Leaving(20, 20, 20), charger::PhaseModeNL1L2L3, 16},
      {"the maximum", [](Device& d) { d.MaximumCurrentLimit = 13; }, Leaving(20, 20, 20),
       charger::PhaseModeNL1L2L3, 13},
      {"TT grid keeps its mode",
       [](Device& d) {
         // Phases are switched on a TN grid only. The single choice is then the present mode with
         // the least room on its phases, here the 8 A of L3.
         d.ConnectionEarthing = charger::GridTypeTT;
         d.PhaseMode = charger::PhaseModeL1L2L3;
       },
       Leaving(12, 9, 8), charger::PhaseModeL1L2L3, 8},
      {"IT grid keeps NL1L2L3 and pauses",
       [](Device& d) { d.ConnectionEarthing = charger::GridTypeIT; }, Leaving(5, 9, 8),
       charger::PhaseModeNL1L2L3, 7, true},
      {"phase balancing disabled keeps the mode",
       [](Device& d) { d.SupportsAdjustingPhaseMode = false; }, Leaving(5, 9, 8),
       charger::PhaseModeNL1L2L3, 7, true},
  };
  auto cfg = std::make_shared<FakeConfig>();
  auto clock = base::FakeClock(kNow);
  auto engine = NewEngine(cfg, clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = Charger();
    c.setup(d);
    Data data{.Household = c.household, .Devices = {d}};
    EXPECT_THAT(engine->Calculate(data),
                ElementsAre(Decides(Recommendation{.DeviceID = 7,
                                                   .TargetCurrentLimit = c.current,
                                                   .TargetPhaseMode = c.mode,
                                                   .Pause = c.pause})));
  }
}

// On a TN charger that cannot switch phases, a car whose second loaded phase dropped out of the
// baseline was raised from 16 A to 20 A while L2 stood at 30 A on a 25 A fuse.
TEST(Engine, ACarIsCountedOnThePhasesItLoads) {
  struct Case {
    std::string name;
    FeatureStatus threePhase;
    std::vector<charger::Phase> loaded;
    Currents meter, car;
    std::int64_t want;
  };
  // Of the 30 A on L2 the car draws 16, so the household has 14 and 22.5 - 14 + 0.2 = 8.7 leaves 8
  // A. L1 alone would allow 20 A, so the wanted 8 appears only if L2 is counted among the car's
  // phases. A lowering from 16 A takes it without a margin.
  const Currents overloadedL2{{PhaseL1, 18}, {PhaseL2, 30}, {PhaseL3, 2}};
  const Currents twoPhaseCar{{PhaseL1, 16}, {PhaseL2, 16}, {PhaseL3, 0.3}};
  const std::vector<Case> cases{
      {"a two-phase car",
       FeatureStatusUnsupported,
       {PhaseL1, PhaseL2},
       overloadedL2,
       twoPhaseCar,
       8},
      {"loaded phases not known", FeatureStatusUnsupported, {}, overloadedL2, twoPhaseCar, 8},
      {"not yet detected", FeatureStatusUnknown, {}, overloadedL2, twoPhaseCar, 8},
      // The L2 load is the household's own; only L1 carries the car.
      {"a one-phase car",
       FeatureStatusUnsupported,
       {PhaseL1},
       {{PhaseL1, 18}, {PhaseL2, 14}, {PhaseL3, 2}},
       {{PhaseL1, 16}, {PhaseL2, 0.2}, {PhaseL3, 0.3}},
       19},  // 20.5 A of room: a raise keeps a whole ampere beyond its step
  };
  // Calculate does not read the clock, only Wait does, so the system clock cannot make the result
  // vary.
  auto engine = NewEngine(std::make_shared<FakeConfig>(), base::SystemClock::Instance());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = Charger();
    d.SupportsAdjustingPhaseMode = false;
    // An offer at or above the minimum brings in the raise margin: the one-phase car has 22.5 - 2
    // = 20.5 A of room on L1, and floor(20.5 - 1) gives 19 instead of 20. L2, with room for only 8
    // A, must not bound a car that does not load it.
    d.CurrentLimit = 16;
    d.Supports3PhaseCharging = c.threePhase;
    d.LoadedPhases = c.loaded;
    d.Currents = c.car;
    Data data{.Household = Fuse(25, 0.9, c.meter), .Devices = {d}};
    EXPECT_THAT(engine->Calculate(data),
                ElementsAre(Decides(Recommendation{.DeviceID = 7,
                                                   .TargetCurrentLimit = c.want,
                                                   .TargetPhaseMode = charger::PhaseModeNL1L2L3,
                                                   .Pause = false})));
  }
}

// Other loads wavering by a fraction of an ampere around what three phases need leave the charger
// on one phase; it returns once every phase has a whole ampere more.
TEST(Engine, NoFlappingBetweenOneAndThreePhases) {
  auto engine = NewEngine(std::make_shared<FakeConfig>(), base::SystemClock::Instance());
  Device d = Charger();
  std::vector<std::string> modes;
  // What the other loads leave on L2; L1 and L3 have room. 6.7 A counts as 6, 7.0 to 7.7 as 7.
  for (double left : {6.7, 7.0, 6.7, 7.7, 6.7, 7.0, 7.9}) {
    Data data{.Household = Leaving(12, left, 12), .Devices = {d}};
    // The advised mode becomes the present one for the next round, which is what makes the two
    // thresholds visible: 7 A on L2 would have kept three phases but does not bring them back. The
    // first 6.7 sends the charger to L1, and only 7.9, counted as 8, returns it.
    d.PhaseMode = engine->Calculate(data).at(0).TargetPhaseMode;
    modes.push_back(d.PhaseMode.String());
  }
  EXPECT_THAT(modes, ElementsAre("NL1", "NL1", "NL1", "NL1", "NL1", "NL1", "NL1L2L3"));
}

// Other loads wavering by a fraction of an ampere stepped the charger up and down at every
// balancing back-off: a raise needs a whole ampere of room beyond its step, a lowering none.
TEST(Engine, NoHuntingOnMeterNoise) {
  auto engine = NewEngine(std::make_shared<FakeConfig>(), base::SystemClock::Instance());
  Device d = Charger();
  d.CurrentLimit = 9;
  std::vector<std::int64_t> currents;
  // The room the other loads leave on every phase, unrounded; the charger draws its offer.
  for (double left : {9.9, 9.7, 10.5, 9.7, 10.9, 11.0, 10.6, 9.9, 8.7, 12.4, 8.9}) {
    // The draw is added to the meter and also reported by the charger, so it cancels out and the
    // baseline stays 20 - left whatever the offer has become.
    const auto drawn = static_cast<double>(d.CurrentLimit);
    d.Currents = {{PhaseL1, drawn}, {PhaseL2, drawn}, {PhaseL3, drawn}};
    const double meter = 20 - left + drawn;
    Data data{.Household = Fuse(20, 1.0, {{PhaseL1, meter}, {PhaseL2, meter}, {PhaseL3, meter}}),
              .Devices = {d}};
    d.CurrentLimit = engine->Calculate(data).at(0).TargetCurrentLimit;
    currents.push_back(d.CurrentLimit);
  }
  // From 9 A, a room of 10.9 rounds to 11, but floor(10.9 - 1) = 9 holds the offer; 11.0 gives
  // floor(10.0) = 10 and raises it. A room of 8.7 lowers it to 8 at once. At 12.4 the offer goes
  // straight to floor(11.4) = 11, so the margin limits where a raise ends, not how many amperes it
  // spans.
  EXPECT_THAT(currents, ElementsAre(9, 9, 9, 9, 9, 10, 10, 10, 8, 11, 9));
}

// With the boiler on L2 the guard asked for three phases at the 8 or 9 A L2 left, the max
// guard's power could not give them and the charger was sent back to one phase, where the
// three-phase current then hunted. The guard states every phase mode the fuse allows, best first,
// and what each asks of the other guards' power; the schedule's merge chooses within it.
TEST(Engine, StatesThePhasesTheFuseAllowsBestFirst) {
  using schedule::PhaseChoice;
  struct Case {
    std::string name;
    std::string present;  // the charger's phases, offered 9 A
    std::vector<PhaseChoice> choices;
    bool followsPhase;
  };
  // On L1 the present phase has 20 A of room, but a raise from 9 keeps the margin and gives 19,
  // with the 9 A held as UnboundCurrent. From three phases NL1 is a new mode, so it takes the full
  // 20 with no margin and no UnboundCurrent. Three phases get 9 A in both cases, the least room,
  // which is on L2.
  const std::vector<Case> cases{
      {"on one phase: back to three only within a said power of 8 A on each, or raised there",
       "NL1",
       {{.PhaseMode = charger::PhaseModeNL1L2L3,
         .Current = 9,
         .LeastAllowed = 8,
         .AwaitsPower = true},
        {.PhaseMode = charger::PhaseModeNL1, .Current = 19, .UnboundCurrent = 9}},
       false},
      {"on three phases: kept within a power of 7 A on each, else the phases with room",
       "NL1L2L3",
       {{.PhaseMode = charger::PhaseModeNL1L2L3, .Current = 9, .LeastAllowed = 7},
        {.PhaseMode = charger::PhaseModeNL1, .Current = 20},
        {.PhaseMode = charger::PhaseModeNL3, .Current = 20},
        {.PhaseMode = charger::PhaseModeNL2, .Current = 9}},
       true},
  };
  auto engine = NewEngine(std::make_shared<FakeConfig>(), base::SystemClock::Instance());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = Charger(7, c.present);
    d.CurrentLimit = 9;
    // Besides the charger's 9 A, L2 leaves 9 A, L1 and L3 20 A.
    Currents meter{{PhaseL1, 0}, {PhaseL2, 11}, {PhaseL3, 0}};
    // The meter carries the charger's 9 A on the phases it reserves, although its own Currents
    // read 0. The wanted figures need Baseline to take those 9 A off again.
    for (const auto& p : d.ReservedPhases()) meter[p] += 9;
    Data data{.Household = Fuse(20, 1.0, meter), .Devices = {d}};
    const Recommendations recs = engine->Calculate(data);
    ASSERT_EQ(recs.size(), 1u);
    // The target must repeat the front choice, so that target and list cannot disagree about what
    // the guard wants first.
    EXPECT_EQ(recs[0].TargetPhaseMode, c.choices.front().PhaseMode);
    EXPECT_EQ(recs[0].TargetCurrentLimit, c.choices.front().Current);
    EXPECT_EQ(recs[0].Choices, c.choices);
    EXPECT_EQ(recs[0].FollowsPhase, c.followsPhase);
    const auto actions = recs.ToBalancingActions();
    ASSERT_EQ(actions.size(), 1u);
    // The choices have to survive the conversion, since the action is what the scheduler is
    // handed.
    EXPECT_EQ(actions[0].Choices, c.choices);
    EXPECT_EQ(actions[0].FollowsPhase, c.followsPhase);
  }
}

TEST(Engine, OneChargerConnectedToOnePhaseUsesAllPhases) {
  auto engine = NewEngine(std::make_shared<FakeConfig>(), base::SystemClock::Instance());
  Device d = Charger(7, "NL2");
  d.ConnectionPhases = 1;  // also no phase balancing
  Data data{.Household = Leaving(12, 9, 8), .Devices = {d}};
  // The wanted 8 A is L3's room, not the 9 A of L2 that the mode names: with a single connection
  // phase the least room over the three phases counts.
  EXPECT_THAT(engine->Calculate(data),
              ElementsAre(Decides(Recommendation{.DeviceID = 7,
                                                 .TargetCurrentLimit = 8,
                                                 .TargetPhaseMode = charger::PhaseModeNL2,
                                                 .Pause = false})));
}

TEST(Engine, PausingDisabledHoldsAtSevenAmperes) {
  auto cfg = std::make_shared<FakeConfig>();
  auto engine = NewEngine(cfg, base::SystemClock::Instance());
  Data data{.Household = Leaving(6, 6, 6), .Devices = {Charger()}};
  // Set after the engine was built, which works because the setting is read in each Calculate and
  // not kept from construction.
  cfg->Put(loadwarden::settings::kDisableChargerPausing, true);
  auto recs = engine->Calculate(data);
  EXPECT_THAT(recs, ElementsAre(Decides(Recommendation{.DeviceID = 7,
                                                       .TargetCurrentLimit = 7,
                                                       .TargetPhaseMode = charger::PhaseModeNL1L2L3,
                                                       .Pause = false})));
  // Without a pause the recommendation becomes an action at 7 A and yields no span; the two
  // conversions split on Pause alone.
  EXPECT_EQ(recs.ToBalancingActions().size(), 1u);
  EXPECT_TRUE(recs.ToScheduleSpans(kNow, 10min).empty());

  data.Devices[0].MaximumCurrentLimit = 0;
  EXPECT_EQ(engine->Calculate(data).at(0).TargetCurrentLimit, 7);
  EXPECT_FALSE(engine->Calculate(data).at(0).Pause);
}

TEST(Engine, FirstActiveOrPausedChargerOnly) {
  auto engine = NewEngine(std::make_shared<FakeConfig>(), base::SystemClock::Instance());
  Device idle{.ID = 6};
  Device paused = Charger(7);
  // Paused without being active is enough to be picked. With 10 A of room the advice carries no
  // pause, which is how a paused charger gets its current back.
  paused.Active = false;
  paused.Paused = true;
  Data data{.Household = Leaving(10, 10, 10), .Devices = {idle, paused, Charger(8)}};
  auto recs = engine->Calculate(data);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].DeviceID, 7);
  EXPECT_EQ(recs[0].TargetCurrentLimit, 10);

  data.Devices = {idle};
  EXPECT_TRUE(engine->Calculate(data).empty());
  data.Devices = {};
  EXPECT_TRUE(engine->Calculate(data).empty());
}

TEST(Recommendations, ToActionsAndSpans) {
  // The pause stands between two ordinary recommendations, so the actions show that it is skipped
  // and that the order of the others is kept.
  Recommendations recs{{.DeviceID = 7,
                        .TargetCurrentLimit = 10,
                        .TargetPhaseMode = charger::PhaseModeNL2,
                        .Pause = false},
                       {.DeviceID = 8,
                        .TargetCurrentLimit = 7,
                        .TargetPhaseMode = charger::PhaseModeNL1L2L3,
                        .Pause = true},
                       {.DeviceID = 9,
                        .TargetCurrentLimit = 16,
                        .TargetPhaseMode = charger::PhaseModeNL1,
                        .Pause = false}};

  auto actions = recs.ToBalancingActions();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].DeviceID, 7);
  EXPECT_EQ(actions[0].Source, "balance_guard");
  EXPECT_EQ(actions[0].TargetOfferedCurrent, 10);
  EXPECT_EQ(actions[0].TargetPhaseMode, charger::PhaseModeNL2);
  EXPECT_EQ(actions[1].DeviceID, 9);

  auto spans = recs.ToScheduleSpans(kNow, 10min);
  ASSERT_EQ(spans.size(), 1u);
  // The tier, type and source are written out as strings, so a changed constant fails here instead
  // of passing unnoticed.
  EXPECT_EQ(spans[0], schedule::NewSpan(8, kNow, kNow.Add(10min), "balance", "", "keep_scaled_down",
                                        "balance_guard", true));
  EXPECT_EQ(spans[0].Status, "pending");
}

TEST(Data, DebugForm) {
  Data data{.Household = Fuse(25, 0.9, {{PhaseL1, 10}}), .Devices = {Device{.ID = 7}}};
  auto text = base::json::Write(data);
  ASSERT_TRUE(text);
  // Only the beginning is compared, because the rest of the device's fields follow. The back-offs
  // appear as nanosecond counts, 45 s as 45000000000.
  EXPECT_THAT(*text,
              ::testing::StartsWith(
                  R"({"Household":{"currents":{"L1":10},"currents_at":{},"current_limit":25,)"
                  R"("threshold":0.9,"balancing_backoff":45000000000,"overload_backoff":)"
                  R"(5000000000,"phase_change_backoff":95000000000,"pause_backoff":)"
                  R"(60000000000},"Devices":[{"id":7,)"));
  auto back = base::json::Read<Data>(*text);
  ASSERT_TRUE(back);
  // The count has to be turned back into a duration of the same unit on reading; 60000000000 must
  // give 60 s again.
  EXPECT_EQ(back->Household.PauseBackoff, 60s);
  EXPECT_EQ(back->Household.Currents, data.Household.Currents);
  ASSERT_EQ(back->Devices.size(), 1u);
  EXPECT_EQ(back->Devices[0].ID, 7);

  auto rec = base::json::Write(Recommendation{.DeviceID = 7,
                                              .TargetCurrentLimit = 7,
                                              .TargetPhaseMode = charger::PhaseModeNL1,
                                              .Pause = true});
  ASSERT_TRUE(rec);
  // The whole text is compared: Choices and FollowsPhase are not among the JSON fields, so reading
  // this form back could not restore them.
  EXPECT_EQ(*rec,
            R"({"device_id":7,"target_current_limit":7,"target_phase_mode":"NL1","pause":true})");
}

}  // namespace
}  // namespace loadwarden::balanceguard
