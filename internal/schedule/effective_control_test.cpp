/*
 * Checks how the wishes of several guards combine into one decision per device, first on the plain
 * functions and then through a real scheduler. The table tests build actions and spans by hand,
 * pass them to the merge, the control table or the pause end, and compare the result with the
 * row's expectation; the order of actions in a row matters, since ties go to the first held. The
 * fixture at the end puts a scheduler over a fake device store and a manual clock, so spans and
 * actions enter by its own calls and come back as report lines. There the clock has to be moved
 * before the call whose time matters.
 */
#include "internal/schedule/effective_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_store.h"
#include "internal/schedule/scheduler.h"
#include "internal/schedule/testing/store_fixture.h"

namespace loadwarden::schedule {
namespace {

using namespace std::chrono_literals;
using base::Time;
using devicemanager::NewStateValue;
using devicemanager::testing::NewTestBinarySwitch;
using devicemanager::testing::NewTestLoadBalancingCapableCarCharger;
using devicemanager::testing::NewTestWaterBoiler;
using testing::At;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The action is always for device 7, and the id and creation time are overwritten after the
// factory call, so that a test can name the action it expects to win. An empty `mode` means the
// action limits the current itself rather than a power.
BalancingAction Action(std::string id, std::string source, std::int64_t current, std::string mode,
                       Time created = At(12)) {
  BalancingAction a =
      NewBalancingAction(7, std::move(source), current, devicemanager::PhaseMode(std::move(mode)));
  a.ID = std::move(id);
  a.CreatedAt = std::move(created);
  return a;
}

// Runs from 11:00 to 13:00, so an expected time context of At(13) is this span's end. The status
// is set by hand, since no scheduler processes these spans.
Span ActiveSpan(std::string id, std::int64_t device, Tier tier, SpanType type,
                SpanContext context = "") {
  Span s = NewSpan(device, At(11), At(13), std::move(tier), std::move(context), std::move(type),
                   "guard", false);
  s.SpanID = std::move(id);
  s.Status = SpanStatusActive;
  return s;
}

// The charger got the current of one guard's action and the phase mode of the other's, a power
// neither chose, and each guard then undid the other: the balance guard's phases stand at the
// lowest current that every action's power allows on them.
TEST(MergeBalancingActions, TheBalanceGuardsPhasesWithinEveryActionsPower) {
  // The current and the phases are expected separately, each with the id and source of the action
  // that gave it, because the merge may take them from two different actions.
  struct Case {
    const char* name;
    BalancingActions actions;
    std::string currentID, currentSource;
    std::int64_t current;
    std::string phaseID, phaseSource;
    std::string phase;
  };
  // None of these actions carries choices, so the balance guard's phases stand as given. 10 A on
  // one phase is 10 * 1 / 3 = 3 A on three and 5 A on two, both under the 7 A minimum, so the
  // merge falls back to the lowest current and the fewest phases. 21 A on one phase is exactly 7 A
  // on three, so three phases stay. 4 A on three phases is 12 A on one, and 16 A on two is 32 A on
  // one, which leaves the balance guard's own 16 A as the bound.
  const Case cases[] = {
      {"the balance guard's three phases give way",
       {Action("b", "balance_guard", 16, "NL1L2L3"), Action("m", "max_guard", 10, "NL1")},
       "m",
       "max_guard",
       10,
       "m",
       "max_guard",
       "NL1"},
      {"the balance guard's own reduction wins, held first",
       {Action("b", "balance_guard", 16, "NL1"), Action("m", "max_guard", 10, "NL1")},
       "m",
       "max_guard",
       10,
       "b",
       "balance_guard",
       "NL1"},
      {"the balance guard's own reduction wins, held last",
       {Action("m", "max_guard", 10, "NL1"), Action("b", "balance_guard", 16, "NL1")},
       "m",
       "max_guard",
       10,
       "b",
       "balance_guard",
       "NL1"},
      {"too little power for the balance guard's two phases",
       {Action("m", "max_guard", 10, "NL1"), Action("b", "balance_guard", 16, "L1L2")},
       "m",
       "max_guard",
       10,
       "m",
       "max_guard",
       "NL1"},
      {"fewer phases of the balance guard take the power of more",
       {Action("m", "max_guard", 16, "L1L2"), Action("b", "balance_guard", 16, "NL2")},
       "b",
       "balance_guard",
       16,
       "b",
       "balance_guard",
       "NL2"},
      {"the max guard's three phases bound one phase by their power",
       {Action("m", "max_guard", 4, "NL1L2L3"), Action("b", "balance_guard", 16, "NL1")},
       "m",
       "max_guard",
       12,
       "b",
       "balance_guard",
       "NL1"},
      {"the max guard's one phase bounds three",
       {Action("m", "max_guard", 21, "NL3"), Action("b", "balance_guard", 16, "NL1L2L3")},
       "m",
       "max_guard",
       7,
       "b",
       "balance_guard",
       "NL1L2L3"},
      {"the balance guard's current within the power",
       {Action("m", "max_guard", 10, "NL1L2L3"), Action("b", "balance_guard", 16, "NL1")},
       "b",
       "balance_guard",
       16,
       "b",
       "balance_guard",
       "NL1"},
      {"an action without a phase mode bounds the current alone",
       {Action("p", "price_guard", 9, ""), Action("b", "balance_guard", 16, "NL1")},
       "p",
       "price_guard",
       9,
       "b",
       "balance_guard",
       "NL1"},
      {"ties go to the first held",
       {Action("p", "price_guard", 10, ""), Action("m", "max_guard", 10, "NL1L2L3")},
       "p",
       "price_guard",
       10,
       "p",
       "price_guard",
       ""},
      {"a restore gives way to any guard's action, its phases too",
       {Action("r", "loadwarden", 32, "NL1L2L3"), Action("m", "max_guard", 10, "")},
       "m",
       "max_guard",
       10,
       "m",
       "max_guard",
       ""},
      {"a restore alone",
       {Action("r", "loadwarden", 32, "NL1L2L3")},
       "r",
       "loadwarden",
       32,
       "r",
       "loadwarden",
       "NL1L2L3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = mergeBalancingActions(c.actions);
    // The merged value is dereferenced right after this, so a missing one has to end the test
    // here.
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->OfferedCurrentActionID, c.currentID);
    EXPECT_EQ(merged->TargetOfferedCurrentSource, c.currentSource);
    EXPECT_EQ(merged->TargetOfferedCurrent, c.current);
    EXPECT_EQ(merged->PhaseModeActionID, c.phaseID);
    EXPECT_EQ(merged->TargetPhaseModeSource, c.phaseSource);
    EXPECT_EQ(merged->TargetPhaseMode.String(), c.phase);
    EXPECT_EQ(merged->DeviceID, 7);
  }
  EXPECT_FALSE(mergeBalancingActions({}));
}

// With the boiler on L2 the balance guard asked for three phases at the 8 or 9 A L2 left, the
// max guard's power could not give them and the charger was sent back to one phase, where the
// three-phase current then hunted. The merge takes the first of the balance guard's choices that
// the other guards' power allows, so neither guard's next decision moves the charger again.
TEST(MergeBalancingActions, TheBalanceGuardsFirstChoiceWithinTheOtherGuardsPower) {
  // What the balance guard states for a charger offered 9 A, when L2 leaves 9 A and L1 and L3
  // 20 A: from one phase, and from three.
  BalancingAction fromOne = Action("b", "balance_guard", 9, "NL1L2L3");
  // Going back up to three phases needs 8 A on each and waits until the other guard has stated its
  // power. The one-phase choice has two currents: 19 A once that power is known, 9 A until then.
  fromOne.Choices = {
      {.PhaseMode = devicemanager::PhaseMode("NL1L2L3"),
       .Current = 9,
       .LeastAllowed = 8,
       .AwaitsPower = true},
      {.PhaseMode = devicemanager::PhaseMode("NL1"), .Current = 19, .UnboundCurrent = 9}};
  BalancingAction fromThree = Action("b", "balance_guard", 9, "NL1L2L3");
  // A charger already on three phases keeps them down to 7 A, one less than the 8 A `fromOne`
  // needs to return to them, so a power that wavers between the two does not switch it back and
  // forth. The one-phase choices follow in order of preference, with L2 last at its 9 A.
  fromThree.Choices = {
      {.PhaseMode = devicemanager::PhaseMode("NL1L2L3"), .Current = 9, .LeastAllowed = 7},
      {.PhaseMode = devicemanager::PhaseMode("NL1"), .Current = 20},
      {.PhaseMode = devicemanager::PhaseMode("NL3"), .Current = 20},
      {.PhaseMode = devicemanager::PhaseMode("NL2"), .Current = 9}};
  // Lets the merge pass over NL1 for the one phase the other guard names. With 16 A on NL3, three
  // phases would get 5 A and do not fit; NL1 fits first, but NL3 is listed and fits too, so it is
  // taken at min(20, 16) = 16 A.
  fromThree.FollowsPhase = true;
  BalancingAction onlyThree = fromThree;
  // Leaves the three-phase choice alone, so that 4 A on three phases fits nothing and the merge
  // has to return to the first choice.
  onlyThree.Choices.resize(1);
  BalancingAction l2NeedsEight = fromThree;
  // The last choice is NL2. With 6 A on NL2 it no longer fits, so NL1 stays chosen although the
  // other guard names L2. 6 A is also under the 7 A minimum, so the result comes from the
  // fallback: both actions have one phase, and the balance guard's wins the tie as the first held.
  l2NeedsEight.Choices.back().LeastAllowed = 8;
  const auto maxGuard = [](std::int64_t amps, std::string mode) {
    return Action("m", "max_guard", amps, std::move(mode));
  };
  struct Case {
    const char* name;
    BalancingActions actions;
    bool bounded;  // the max guard controls the charger
    std::string currentSource;
    std::int64_t current;
    std::string phase;
  };
  // The balance guard's action comes first in each row, which decides the phase ties in the
  // fallback. For `fromOne`, 8 A on three phases meets the 8 A needed and gives min(9, 8) = 8 A; 7
  // A does not, so one phase is taken at 19 A, within the 7 * 3 = 21 A that power allows there.
  // With no other action, `bounded` alone decides: true rules out the waiting three-phase choice
  // and gives 9 A on NL1, false gives three phases at once.
  const Case cases[] = {
      {"16 A on one phase is too little for three",
       {fromOne, maxGuard(16, "NL1")},
       true,
       "max_guard",
       16,
       "NL1"},
      {"8 A on three phases is room to return",
       {fromOne, maxGuard(8, "NL1L2L3")},
       true,
       "max_guard",
       8,
       "NL1L2L3"},
      {"7 A on three phases is not",
       {fromOne, maxGuard(7, "NL1L2L3")},
       true,
       "balance_guard",
       19,
       "NL1"},
      {"three phases left for the other guard's phase",
       {fromThree, maxGuard(16, "NL3")},
       true,
       "max_guard",
       16,
       "NL3"},
      {"three phases kept while the power allows 7 A on each",
       {fromThree, maxGuard(21, "NL1")},
       true,
       "max_guard",
       7,
       "NL1L2L3"},
      {"not the other guard's phase when its power is too little there",
       {l2NeedsEight, maxGuard(6, "NL2")},
       true,
       "max_guard",
       6,
       "NL1"},
      {"a charger the max guard has not bounded yet keeps its phases and current",
       {fromOne},
       true,
       "balance_guard",
       9,
       "NL1"},
      {"a charger the max guard does not control", {fromOne}, false, "balance_guard", 9, "NL1L2L3"},
      {"too little power for three phases: the best one phase",
       {fromThree, maxGuard(4, "NL1L2L3")},
       true,
       "max_guard",
       12,
       "NL1"},
      {"the first choice when the power allows none",
       {onlyThree, maxGuard(4, "NL1L2L3")},
       true,
       "max_guard",
       4,
       "NL1L2L3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = mergeBalancingActions(c.actions, c.bounded);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->TargetOfferedCurrentSource, c.currentSource);
    EXPECT_EQ(merged->TargetOfferedCurrent, c.current);
    // The choice is written into the balance guard's own action before the merge, so the phases
    // keep its source and id even where they are the phase the other guard named.
    EXPECT_EQ(merged->TargetPhaseModeSource, "balance_guard");
    EXPECT_EQ(merged->TargetPhaseMode.String(), c.phase);
    EXPECT_EQ(merged->PhaseModeActionID, "b");
  }
}

// The number in a case's name is the row of the control table it reaches. The rows are tried in
// order and the first that applies wins, so several cases also hold what a later row would match.
TEST(CalculateEffectiveControl, OneCasePerRowOfTheTable) {
  const effectiveController charging{devicemanager::DeviceCategoryCarCharging, 7,
                                     NewStateValue("charging")};
  // Not one of the three states that count as busy, so the idle row answers before any span or
  // action is looked at. Case 2 differs from case 7 in this state alone.
  const effectiveController disconnected{devicemanager::DeviceCategoryCarCharging, 7,
                                         NewStateValue("disconnected")};
  // Its state is left empty, which does no harm: only car chargers can be idle in the table's
  // sense.
  const effectiveController heater{devicemanager::DeviceCategoryWaterHeating, 5, {}};
  const BalancingActions balance{Action("b", "balance_guard", 16, "")};
  const BalancingActions price{Action("p", "price_guard", 16, "")};
  Span departure = ActiveSpan("s", 5, TierOptimization, SpanTypeKeepScaledUp, "departure");
  // Later than the span's end at 13:00, so that case 9 shows the departure row reporting the
  // context time and not the end of the span.
  departure.ContextTime = At(15);
  struct Case {
    const char* name;
    std::optional<Span> span;
    BalancingActions actions;
    effectiveController controller;
    effectiveControl want;
  };
  // In case 3 the action outranks the low-price boost because only a hold down goes before
  // actions; cases 5 and 7 have such a hold, so their tier decides although the same action is
  // present. In case 8 the skip-control type is neither up nor down and reads as monitoring. An
  // optimization span with a context no row names, as in the fallback case, ends at managing.
  const Case cases[] = {
      {"1 nothing", {}, {}, charging, {"managing", "monitoring", {}}},
      {"2 idle charger",
       ActiveSpan("s", 7, TierGuardianship, SpanTypeKeepScaledDown),
       balance,
       disconnected,
       {"managing", "monitoring", {}}},
      {"3 balance guard current under a boost",
       ActiveSpan("s", 7, TierOptimization, SpanTypeKeepScaledUp, "low_price"),
       balance,
       charging,
       {"optimizing_for_balance", "balancing", {}}},
      {"4 another current source",
       {},
       price,
       charging,
       {"optimizing_for_tariffs", "balancing", {}}},
      {"5 balance tier, also over actions",
       ActiveSpan("s", 7, TierBalance, SpanTypeKeepScaledDown),
       balance,
       charging,
       {"optimizing_for_balance", "throttling", {}}},
      {"6 override",
       ActiveSpan("s", 5, TierForcedOverride, SpanTypeKeepScaledUp),
       {},
       heater,
       {"overriding_optimization", "idling", {}}},
      {"7 guardianship",
       ActiveSpan("s", 7, TierGuardianship, SpanTypeKeepScaledDown),
       balance,
       charging,
       {"optimizing_for_tariffs", "throttling", At(13)}},
      {"8 price",
       ActiveSpan("s", 5, TierOptimization, SpanTypeSkipControl, "high_price"),
       {},
       heater,
       {"optimizing_for_cost", "monitoring", At(13)}},
      {"9 departure", departure, {}, heater, {"optimizing_for_departure", "boosting", At(15)}},
      {"10 fallback context",
       ActiveSpan("s", 5, TierOptimization, SpanTypeKeepScaledUp, "fallback"),
       {},
       heater,
       {"managing", "monitoring", {}}},
      {"10 flexibility",
       ActiveSpan("s", 5, TierFlexibility, SpanTypeKeepScaledUp),
       {},
       heater,
       {"managing", "monitoring", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The action is merged from the same list that is passed beside it, as the report line does
    // it. An empty list merges to none, which leaves the span to decide.
    EXPECT_EQ(calculateEffectiveControl(c.span, mergeBalancingActions(c.actions), c.actions,
                                        c.controller),
              c.want);
  }
}

// A device started in the gap between a pause and another guard's hold was stopped again
// minutes later; a gap of five minutes or more is the device's to use.
TEST(PauseEnd, CarriedUpToAHoldDownBeginningWithinFiveMinutes) {
  // Ends at 10:40, so a hold moves the end only if it starts after 10:40 and before 10:45.
  const Span pause = NewSpan(5, At(10, 30), At(10, 40), TierGuardianship, "",
                             SpanTypeKeepScaledDown, "max_guard", true);
  // Only the start, type, status and device count here; the two-hour length just keeps the hold's
  // end well past the pause.
  auto hold = [](std::int64_t id, Time from, SpanType type, SpanStatus status = SpanStatusPending) {
    Span s = NewSpan(id, from, from.Add(2h), TierOptimization, "", type, "price_guard", true);
    s.Status = status;
    return s;
  };
  struct Case {
    const char* name;
    Spans held;
    Time end;
  };
  // Both limits are strict: a hold from 10:45 is five full minutes away and leaves the end at
  // 10:40. The window is measured from the pause's own end, not from an end already moved, so
  // holds cannot chain the pause on and on.
  const Case cases[] = {
      {"nothing after it", {}, At(10, 40)},
      {"a hold down beginning within five minutes",
       {hold(5, At(10, 43), SpanTypeKeepScaledDown)},
       At(10, 43)},
      {"an active one",
       {hold(5, At(10, 43), SpanTypeKeepScaledDown, SpanStatusActive)},
       At(10, 43)},
      {"the latest of two",
       {hold(5, At(10, 41), SpanTypeKeepScaledDown), hold(5, At(10, 44), SpanTypeKeepScaledDown)},
       At(10, 44)},
      {"a hold down beginning five minutes after it",
       {hold(5, At(10, 45), SpanTypeKeepScaledDown)},
       At(10, 40)},
      {"a hold down beginning a period after it",
       {hold(5, At(10, 50), SpanTypeKeepScaledDown)},
       At(10, 40)},
      {"a hold up", {hold(5, At(10, 43), SpanTypeKeepScaledUp)}, At(10, 40)},
      {"another device's hold", {hold(6, At(10, 43), SpanTypeKeepScaledDown)}, At(10, 40)},
      {"an expired hold",
       {hold(5, At(10, 43), SpanTypeKeepScaledDown, SpanStatusExpired)},
       At(10, 40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pauseEnd(pause, c.held), c.end);
  }
}

TEST(ControlledDevices, SpanDevicesFirstThenActionDevicesEachOnce) {
  recentSchedule rs;
  // Device 9 has no other span and no action, so its absence from the result shows that a pending
  // span does not count.
  Span pending = ActiveSpan("p", 9, TierGuardianship, SpanTypeKeepScaledDown);
  pending.Status = SpanStatusPending;
  rs.Spans = {ActiveSpan("a", 5, TierGuardianship, SpanTypeKeepScaledDown), pending,
              ActiveSpan("b", 3, TierBalance, SpanTypeKeepScaledDown),
              ActiveSpan("c", 5, TierOptimization, SpanTypeKeepScaledUp)};
  BalancingAction other = Action("x", "max_guard", 10, "");
  other.DeviceID = 8;
  rs.Actions = {Action("y", "balance_guard", 10, ""), other, Action("z", "max_guard", 6, ""),
                Action("w", "max_guard", 6, "")};
  // Device 3 now has both a span and an action and must keep its place among the span devices.
  // What the actions add is 8 and then 7, the latter once although two actions name it.
  rs.Actions[0].DeviceID = 3;
  EXPECT_THAT(controlledDevices(rs), ElementsAre(5, 3, 8, 7));
}

// The result follows the order of the configured ids, not that of the offers: the switch is
// offered before the boiler, yet 3 comes before 5.
TEST(EligibleForControl, OfferedAndConfiguredLaterOffersReplaceEarlier) {
  auto switch5 = NewTestBinarySwitch(5, base::SystemClock::Instance());
  auto heater3 = NewTestWaterBoiler(3, base::SystemClock::Instance());
  auto again5 = NewTestBinarySwitch(5, base::SystemClock::Instance());
  // Configured ids in order; 4 is offered by no guard, 5 by two.
  EXPECT_THAT(eligibleForControlDeviceIDs({{switch5, heater3}, {again5}}, {3, 4, 5}),
              ElementsAre(3, 5));
  EXPECT_TRUE(eligibleForControlDeviceIDs({{switch5}}, {}).empty());
  EXPECT_TRUE(eligibleForControlDeviceIDs({}, {5}).empty());
}

TEST(EligibleDevices, ByIDWithoutAnUnknownMaximumCurrent) {
  auto a = NewTestBinarySwitch(7, base::SystemClock::Instance());
  auto b = NewTestWaterBoiler(3, base::SystemClock::Instance());
  auto c = NewTestLoadBalancingCapableCarCharger(5, base::SystemClock::Instance());
  // The rated power and the 16 A recorded next are what the charger's line must show as its
  // maximum power and amperage.
  c->recordMaximumPower(7400);
  c->recordCurrent(16, At(12), 24h, "i1");
  // Passed as 7, 3, 5 and expected back as 3, 5, 7, which puts the charger in the middle line.
  auto lines = EligibleDevices({a, b, c});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].DeviceID, 3);
  EXPECT_EQ(lines[2].DeviceID, 7);
  EXPECT_EQ(
      *base::json::Write(lines[1]),
      R"({"name":")" + c->Name() +
          R"(","id":5,"category":"car_charging","maximum_power":7400,"maximum_amperage":16})");
  // The boiler has no maximum current, and a zero amperage is left out of the JSON rather than
  // written as 0.
  EXPECT_THAT(*base::json::Write(lines[0]), Not(HasSubstr("maximum_amperage")));
}

// A scheduler over three devices: boiler 3 and charger 7 are offered by a guard and configured,
// switch 9 is configured only. A device has to be both for its line to say controlled. The charger
// is set to charging, since an idle one would report managing whatever is scheduled.
class EffectiveScheduleTest : public testing::StoreFixture {
 protected:
  struct Offer final : EligibleDevicesProvider {
    devicemanager::Controllers offered;
    devicemanager::Controllers GetEligibleDevices() const override { return offered; }
  };

  void SetUp() override {
    StoreFixture::SetUp();
    charger_->recordState(NewStateValue("charging"), At(12));
    store_->SetDevices({heater_, charger_, switch_});
    auto s = NewScheduler(cfg_, db_, bus_, store_, *clock_);
    ASSERT_TRUE(s) << s.error().Text();
    scheduler_ = *s;
    offer_->offered = {charger_, heater_};
    scheduler_->RegisterEligibleDevicesProvider(offer_);
    cfg_->SetLoadwardenEnabled(true);
    cfg_->SetLoadwardenControlledDevices({3, 7, 9});  // 9 (the switch) is offered by no guard
  }

  // The guard that offers the devices; the scheduler only borrows it.
  std::shared_ptr<Offer> offer_ = std::make_shared<Offer>();
  // Built before SetUp runs, so the base fixture must already have its clock when its constructor
  // is done.
  std::shared_ptr<devicemanager::LoadBalancingCapableCarCharger> charger_ =
      NewTestLoadBalancingCapableCarCharger(7, *clock_);
  std::shared_ptr<devicemanager::Controller> heater_ = NewTestWaterBoiler(3, *clock_);
  std::shared_ptr<devicemanager::Controller> switch_ = NewTestBinarySwitch(9, *clock_);
  std::shared_ptr<devicemanager::testing::FakeStore> store_ =
      std::make_shared<devicemanager::testing::FakeStore>();
  std::shared_ptr<Scheduler> scheduler_;
};

// The charger gets a low-price boost, a guard's pause over it and an action from each of two
// guards, so one line shows the span, the action and the control being chosen together. The switch
// gets a user's span to show that a span alone does not make a device controlled.
TEST_F(EffectiveScheduleTest, NamesTheControlOfControlledDevicesOnly) {
  Span low = NewSpan(7, At(11), At(13), TierOptimization, "low_price", SpanTypeKeepScaledUp,
                     "price_guard", false);
  Span guard = NewSpan(7, At(11, 30), At(12, 30), TierGuardianship, "", SpanTypeKeepScaledDown,
                       "max_guard", true);
  Span off = NewSpan(9, At(11), At(13), TierOverride, "", SpanTypeKeepScaledDown, "user", false);
  for (Span* s : {&low, &guard, &off}) ASSERT_TRUE(scheduler_->AddScheduleSpan(*s));
  // All three spans cover 12:00, so they are in force when the lines are read.
  ASSERT_TRUE(scheduler_->ProcessScheduleSpans(At(12), {3, 7, 9}));
  clock_->Set(At(12, 0, 1));
  ASSERT_TRUE(scheduler_->EnsureBalancingActions("max_guard", {NewBalancingAction(7, "", 10, {})}));
  // A later time than the max guard's action, so that the newest-first order of the line's actions
  // is settled by time and not by the order held.
  clock_->Set(At(12, 0, 2));
  ASSERT_TRUE(scheduler_->EnsureBalancingActions(
      "balance_guard", {NewBalancingAction(7, "", 16, devicemanager::PhaseMode("NL1"))}));

  auto lines = scheduler_->EffectiveSchedule();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(*base::json::Write(lines[0]),
            R"({"device_id":3,"controlled":true,"effective_control":"managing",)"
            R"("effective_control_type":"monitoring"})");
  const EffectiveDeviceSchedule& c = lines[1];
  EXPECT_TRUE(c.Controlled);
  EXPECT_EQ(c.EffectiveSpanID, guard.SpanID);
  // The pause is a hold down, so it goes before both actions, and its guardianship tier gives this
  // control together with its end at 12:30.
  EXPECT_EQ(c.EffectiveControl, "optimizing_for_tariffs");
  EXPECT_EQ(c.EffectiveControlType, "throttling");
  EXPECT_EQ(c.EffectiveControlTimeContext, At(12, 30));
  ASSERT_EQ(c.Spans.size(), 2u);
  EXPECT_EQ(c.Spans[0].SpanID, guard.SpanID);  // highest tier first
  ASSERT_EQ(c.Actions.size(), 2u);
  EXPECT_EQ(c.Actions[0].Source, "balance_guard");  // newest first
  ASSERT_TRUE(c.EffectiveAction);
  // The max guard's 10 A has no phase mode and so limits the current on the balance guard's one
  // phase: min(16, 10) = 10 A, enough to keep that phase. The current and the phases therefore
  // name different guards.
  EXPECT_EQ(c.EffectiveAction->TargetOfferedCurrentSource, "max_guard");
  EXPECT_EQ(c.EffectiveAction->TargetPhaseModeSource, "balance_guard");
  // The switch has a span but no guard offers it: its line names nothing else.
  EXPECT_EQ(*base::json::Write(lines[2]), R"({"device_id":9,"controlled":false})");

  // Goes by spans and actions alone: the switch is in for its span though no guard offers it, and
  // the boiler is out because it has neither.
  EXPECT_THAT(scheduler_->ControlledDevices(), ElementsAre(7, 9));

  cfg_->SetLoadwardenEnabled(false);
  for (const auto& line : scheduler_->EffectiveSchedule()) {
    EXPECT_FALSE(line.Controlled);
    EXPECT_FALSE(line.EffectiveAction);
  }
  EXPECT_THAT(scheduler_->ControlledDevices(), ElementsAre(7, 9));  // configuration plays no part
}

// The guards that offer devices are built on the scheduler: holding them would be a cycle that
// keeps both, and the database under them, alive after their owner lets go.
TEST_F(EffectiveScheduleTest, AProviderItsOwnerLetGoIsFreedAndOffersNothing) {
  std::weak_ptr<Offer> watched = offer_;
  // Drops the only owning pointer, so the weak one expires only if the scheduler holds no share of
  // its own.
  offer_.reset();
  EXPECT_TRUE(watched.expired());
  for (const auto& line : scheduler_->EffectiveSchedule()) EXPECT_FALSE(line.Controlled);
}

// Both guards ask for 10 A on the charger without a phase mode, so only the order in which the
// scheduler holds the actions can decide between them.
TEST_F(EffectiveScheduleTest, ATieGoesToTheFirstHeldAlsoAfterACleanUpReorderedThem) {
  ASSERT_TRUE(
      scheduler_->EnsureBalancingActions("balance_guard", {NewBalancingAction(7, "", 10, {})}));
  ASSERT_TRUE(scheduler_->EnsureBalancingActions(
      "max_guard", {NewBalancingAction(7, "", 10, {}), NewBalancingAction(3, "", 6, {})}));
  EXPECT_EQ(scheduler_->EffectiveBalancingAction(7)->TargetOfferedCurrentSource, "balance_guard");

  // Withdrawing the max guard's other action puts its remaining ones in front.
  ASSERT_TRUE(scheduler_->CleanUpBalancingActions("max_guard", {7}));
  auto merged = scheduler_->EffectiveBalancingAction(7);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->TargetOfferedCurrentSource, "max_guard");
  // Ties the winner to the front of the held list, which after the clean-up is the max guard's
  // action.
  EXPECT_EQ(merged->OfferedCurrentActionID, scheduler_->ActiveBalancingActions().at(0).ID);
  EXPECT_FALSE(scheduler_->EffectiveBalancingAction(3));
}

}  // namespace
}  // namespace loadwarden::schedule
