/*
 * Checks the state records through their public calls: a test builds a record, feeds it readings
 * or time-outs and compares what the getters return. Two kinds of time meet here, the report time
 * passed in by the test and the time a record stamps itself from the fixture's fake clock, so a
 * test moves that clock when it must tell one stamp from another. The later tests go through the
 * seeding constructors instead, with inventory JSON and stored history as input. Expected times
 * are written as offsets from the clock's starting point.
 */
#include "internal/devicemanager/state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "internal/devicemanager/testing/devices.h"

namespace loadwarden::devicemanager {
namespace {

using namespace std::chrono_literals;
using ampwise::series::DirectionImport;
using ampwise::series::Point;

using testing::kNow;
// Gives a time relative to the fake clock's start: a negative offset lies in the past, and At(0s)
// equals the clock's "now" until a test moves it.
base::Time At(base::Duration d) { return kNow.Add(d); }
// Longer than the age of any reading recorded with it here (two hours at most), so retention drops
// nothing and series sizes count the readings made.
constexpr base::Duration kRetention = 24h;

// Times stamped by the records themselves come from the clock they were made with.
class StateRecordTest : public ::testing::Test {
 protected:
  // Records keep a reference to the clock, not a share in it. As a fixture member it outlives the
  // records, which are locals of the test bodies.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
};

// Turns inventory JSON into the device states a seeding context takes. Text that does not parse
// fails the test but lets it run on with no devices, since a function that returns a value cannot
// use the ASSERT macros.
brackenfold::prime::StateDevices InventoryState(std::string_view json) {
  auto state = base::json::Read<brackenfold::prime::State>(json);
  EXPECT_TRUE(state.has_value()) << state.error().Text();
  return state ? state->Devices : brackenfold::prime::StateDevices{};
}

// Pins the exact stored text in both directions. Omitted keys must read back as the field
// defaults, or the round trip breaks: a binary "off" is written as its type alone and is told from
// "on" by the missing key.
TEST(StateValueTest, ConstructorsAndJsonForm) {
  struct Case {
    StateValue value;
    std::string_view json;
  };
  // No constructor takes a level, so it is set by hand to cover the fifth key.
  StateValue level = NewModeStateValue("eco");
  level.Level = 3;
  for (const auto& [value, json] :
       {Case{NewStateValue("charging"), R"({"type":"state","state":"charging"})"},
        Case{NewModeStateValue("off"), R"({"type":"mode","mode":"off"})"},
        Case{NewBinaryStateValue(false), R"({"type":"binary"})"},
        Case{NewBinaryStateValue(true), R"({"type":"binary","binary":true})"},
        Case{level, R"({"type":"mode","mode":"eco","level":3})"},
        Case{StateValue{}, R"({"type":""})"}}) {
    SCOPED_TRACE(json);
    auto written = base::json::Write(value);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, json);
    auto read = base::json::Read<StateValue>(json);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, value);
  }
}

TEST(StateValueTest, HasChangedComparesAllFiveFields) {
  StateValue base = NewModeStateValue("eco");
  EXPECT_FALSE(base.HasChanged(NewModeStateValue("eco")));
  StateValue other = base;
  other.Level = 1;
  EXPECT_TRUE(base.HasChanged(other));
  // The same word as a state and as a mode is a change: the type differs, and so do the two text
  // fields.
  EXPECT_TRUE(base.HasChanged(NewStateValue("eco")));
  EXPECT_TRUE(NewBinaryStateValue(false).HasChanged(NewBinaryStateValue(true)));
}

TEST_F(StateRecordTest, ControllerStateAcceptsSameTimeAndIgnoresOlder) {
  struct Case {
    base::Duration offset;
    bool accepted;
  };
  // One nanosecond older is already too old, while an equal time passes, so the limit lies exactly
  // at the last accepted time.
  for (auto [offset, accepted] : {Case{-1ns, false}, Case{0ns, true}, Case{1s, true}}) {
    SCOPED_TRACE(offset.count());
    auto s = newControllerState(NewStateValue("charging"), At(0s), *clock_);
    // Leaves one time-out pending, so the checks below can show that an accepted report clears the
    // count and its stamp, and that an ignored one touches neither.
    s->recordStateTimeout();
    s->recordState(NewStateValue("finished"), At(offset));
    EXPECT_EQ(s->State(), accepted ? NewStateValue("finished") : NewStateValue("charging"));
    EXPECT_EQ(s->StateAt(), accepted ? At(offset) : At(0s));
    EXPECT_EQ(s->LastStateChangeAt(), accepted ? At(offset) : At(0s));
    EXPECT_EQ(s->StateTimeouts(), accepted ? 0 : 1);
    // The clock has not moved, so a time-out that survives still carries kNow.
    EXPECT_EQ(s->StateTimeoutAt(), accepted ? base::Time() : kNow);
  }
}

TEST_F(StateRecordTest, ControllerStateTracksChangesNotRepeats) {
  auto s = newControllerState(NewStateValue("charging"), At(0s), *clock_);
  EXPECT_EQ(s->LastStateChangeAt(), At(0s));
  s->recordState(NewStateValue("charging"), At(10s));
  EXPECT_EQ(s->StateAt(), At(10s));
  // The repeat moved StateAt on to 10s, but the change time stays with the first report: it tells
  // since when the state has held, not when it was last heard.
  EXPECT_EQ(s->LastStateChangeAt(), At(0s));

  // A fresh record starts empty: the empty state marks no change, any other does.
  auto empty = newControllerState(StateValue{}, At(5s), *clock_);
  EXPECT_EQ(empty->State(), StateValue{});
  EXPECT_TRUE(empty->LastStateChangeAt().IsZero());

  // Without a time, the kind's value is kept but nothing is dated.
  auto unknown = newControllerState(NewStateValue(""), base::Time(), *clock_);
  // This value differs from a default StateValue by its type "state". It would be dated if a time
  // were given; the zero time is what keeps both stamps at zero.
  EXPECT_EQ(unknown->State(), NewStateValue(""));
  EXPECT_TRUE(unknown->StateAt().IsZero());
  EXPECT_TRUE(unknown->LastStateChangeAt().IsZero());
}

TEST_F(StateRecordTest, StateMismatchStartsContinuesAndClears) {
  auto s = newControllerState(NewStateValue("ready_to_charge"), At(0s), *clock_);
  // The first mismatch only sets the start time; the consecutive count stays at 0 until something
  // further is observed.
  s->recordStateMismatch(true, At(1s));
  EXPECT_EQ(s->StateMismatchAt(), At(1s));
  EXPECT_EQ(s->ConsecutiveStateMismatches(), 0);
  // Readings that go on showing the mismatch keep its start and do not count: only unanswered
  // state requests may hold the next request off.
  s->recordStateMismatch(true, At(2s));
  EXPECT_EQ(s->StateMismatchAt(), At(1s));
  EXPECT_EQ(s->ConsecutiveStateMismatches(), 0);
  EXPECT_TRUE(s->ConsecutiveStateMismatchAt().IsZero());

  // A state request that goes unanswered during a mismatch counts as a further observation.
  clock_->Set(At(3s));
  // Takes no time argument and stamps from the clock, hence the move to 3s just before.
  s->recordStateTimeout();
  EXPECT_EQ(s->ConsecutiveStateMismatches(), 1);
  EXPECT_EQ(s->ConsecutiveStateMismatchAt(), At(3s));
  // A mismatch reading after the time-out neither raises the count nor moves its stamp, which
  // stays at 3s.
  s->recordStateMismatch(true, At(3500ms));
  EXPECT_EQ(s->ConsecutiveStateMismatches(), 1);
  EXPECT_EQ(s->ConsecutiveStateMismatchAt(), At(3s));

  // One reading without mismatch resets the start, the count and the count's stamp together.
  s->recordStateMismatch(false, At(4s));
  EXPECT_TRUE(s->StateMismatchAt().IsZero());
  EXPECT_EQ(s->ConsecutiveStateMismatches(), 0);
  EXPECT_TRUE(s->ConsecutiveStateMismatchAt().IsZero());

  // Without a mismatch a time-out counts only as a time-out.
  s->recordStateTimeout();
  EXPECT_EQ(s->ConsecutiveStateMismatches(), 0);
  // The time-out from 3s is still included: the end of a mismatch does not reset the state
  // time-outs, which an accepted state does.
  EXPECT_EQ(s->StateTimeouts(), 2);
}

TEST_F(StateRecordTest, ControlTimeoutsCountUntilCleared) {
  auto s = newControllerState(NewStateValue("charging"), At(0s), *clock_);
  s->recordControlTimeout();
  clock_->Advance(20s);
  s->recordControlTimeout();
  EXPECT_EQ(s->ControlTimeouts(), 2);
  // The stamp is that of the latest time-out, not the first.
  EXPECT_EQ(s->ControlTimeoutAt(), At(20s));
  // An accepted state leaves them alone.
  s->recordState(NewStateValue("finished"), At(30s));
  // Unlike the state time-outs, this count ends by an explicit clear; a new state does not confirm
  // a command.
  EXPECT_EQ(s->ControlTimeouts(), 2);
  s->clearControlTimeout();
  EXPECT_EQ(s->ControlTimeouts(), 0);
  EXPECT_TRUE(s->ControlTimeoutAt().IsZero());
}

// Power and energy need a strictly newer reading to replace the current one; a phase current
// takes one of the same time. Every reading enters its series.
TEST_F(StateRecordTest, MeterReadingTimeRules) {
  enum Kind { kPower, kEnergy, kCurrent };
  struct Case {
    Kind kind;
    base::Duration offset;
    bool replaced;
  };
  for (auto [kind, offset, replaced] :
       {Case{kPower, -1s, false}, Case{kPower, 0s, false}, Case{kPower, 1s, true},
        Case{kEnergy, -1s, false}, Case{kEnergy, 0s, false}, Case{kEnergy, 1s, true},
        Case{kCurrent, -1s, false}, Case{kCurrent, 0s, true}, Case{kCurrent, 1s, true}}) {
    SCOPED_TRACE(::testing::Message() << "kind " << kind << " offset " << offset.count());
    // A fresh record for each case, so no reading or time-out carries over.
    meterState s(*clock_);
    auto record = [&](double v, base::Time t) {
      if (kind == kPower) s.recordPower(v, t, kRetention);
      if (kind == kEnergy) s.recordEnergy(v, t, kRetention);
      if (kind == kCurrent) s.recordCurrent(v, t, kRetention, "i2");
    };
    record(10, At(-1min));
    // The time-outs must come after the first reading, because an accepted reading sets its
    // counter back to 0. From here a count of 0 can only come from the second reading.
    s.recordPowerTimeout();
    s.recordEnergyTimeout();
    s.recordCurrentTimeout();
    // With offset 0s the kinds part: power stays at 10 with its time-out still counted, while the
    // current of "i2" becomes 20 and its count drops to 0.
    record(20, At(-1min + offset));

    double value = kind == kPower ? s.Power() : kind == kEnergy ? s.Energy() : s.Current("i2");
    base::Time at = kind == kPower    ? s.PowerAt()
                    : kind == kEnergy ? s.EnergyAt()
                                      : s.CurrentAt("i2");
    int timeouts = kind == kPower    ? s.PowerTimeouts()
                   : kind == kEnergy ? s.EnergyTimeouts()
                                     : s.CurrentTimeouts();
    auto series = kind == kPower    ? s.PowerSeries()
                  : kind == kEnergy ? s.EnergySeries()
                                    : s.CurrentSeries("i2");
    EXPECT_EQ(value, replaced ? 20 : 10);
    EXPECT_EQ(at, replaced ? At(-1min + offset) : At(-1min));
    EXPECT_EQ(timeouts, replaced ? 0 : 1);
    // Holds for refused readings too, and for two readings of the same time, which stay separate
    // points.
    EXPECT_EQ(series.size(), 2u);
  }
}

TEST_F(StateRecordTest, MaximaRiseWithEveryReading) {
  meterState s(*clock_);
  s.recordMaximumPower(5000);
  s.recordPower(100, At(0s), kRetention);
  // The current value and the maximum follow different rules: the reading is too old to replace
  // 100, yet it lifts the maximum from 5000 to 6000.
  s.recordPower(6000, At(-10s), kRetention);  // older, but larger
  EXPECT_EQ(s.Power(), 100);
  EXPECT_EQ(s.MaximumPower(), 6000);

  // Moves the clock so that the refresh stamp checked below can only come from the next call.
  clock_->Set(At(1h));
  s.recordMaximumPower(4000);  // a reload from history may lower it
  EXPECT_EQ(s.MaximumPower(), 4000);
  EXPECT_EQ(s.MaximumPowerRefreshedAt(), At(1h));

  s.recordCurrent(16, At(0s), kRetention, "i1");
  s.recordCurrent(25, At(-5s), kRetention, "i3");
  s.recordCurrent(10, At(5s), kRetention, "i1");
  // One maximum spans the phases: of 16 and 10 on "i1" and 25 on "i3", 25 remains, and the later,
  // smaller reading does not lower it.
  EXPECT_EQ(s.MaximumCurrent(), 25);
}

TEST_F(StateRecordTest, CurrentTimeoutsStampEveryPhaseAndClearOne) {
  meterState s(*clock_);
  s.recordCurrentTimeout();
  s.recordCurrentTimeout();
  EXPECT_EQ(s.CurrentTimeouts(), 2);
  for (auto phase : {"i1", "i2", "i3"}) EXPECT_EQ(s.CurrentTimeoutAt(phase), kNow) << phase;

  // The counter is shared but the stamps are per phase, so a reading on "i2" zeroes the count
  // while "i1" and "i3" keep their stamps. A count of 0 therefore does not mean that no stamp is
  // set.
  s.recordCurrent(8, At(1s), kRetention, "i2");
  EXPECT_EQ(s.CurrentTimeouts(), 0);
  EXPECT_TRUE(s.CurrentTimeoutAt("i2").IsZero());
  EXPECT_EQ(s.CurrentTimeoutAt("i1"), kNow);
  EXPECT_EQ(s.CurrentTimeoutAt("i3"), kNow);
}

TEST_F(StateRecordTest, PhaseGettersAndSeries) {
  meterState s(*clock_);
  for (int i = 0; i < 5; ++i) s.recordCurrent(i, At(std::chrono::seconds(i)), kRetention, "i1");
  s.recordCurrent(7, At(0s), kRetention, "x");
  // Readings a second apart all stay, as they fall within the recent span that is not thinned to
  // one a minute.
  EXPECT_EQ(s.CurrentSeries("i1").size(), 5u);
  EXPECT_TRUE(s.CurrentSeries("x").empty());
  EXPECT_EQ(s.Current("x"), 7);  // an unknown phase has values but no series
  EXPECT_EQ(s.Current("i3"), 0);
  EXPECT_TRUE(s.CurrentAt("i3").IsZero());
  // "i3" is missing although it was asked for above: the getters answer 0 or the zero time without
  // creating an entry.
  EXPECT_EQ(s.PhasesCurrent(), (std::map<std::string, double>{{"i1", 4}, {"x", 7}}));

  // Series leave the record as copies.
  auto copy = s.CurrentSeries("i1");
  copy.Add(At(1h), 99);
  EXPECT_EQ(s.CurrentSeries("i1").size(), 5u);
}

TEST_F(StateRecordTest, SeriesKeepRetentionByTheirClock) {
  meterState s(*clock_);
  s.recordPower(1, At(-2h), 1h);
  s.recordPower(2, At(-30min), 1h);
  // The clock stands at kNow, so one hour of retention reaches back to At(-1h). The readings at
  // -2h and -90min fall before that, and the one at -30min stays.
  s.recordPower(3, At(-90min), 1h);  // older readings go to their place, then out
  EXPECT_EQ(s.PowerSeries().Points(), (std::vector<Point>{{At(-30min), 2}}));
}

TEST_F(StateRecordTest, ChargerRecordsTakeValuesAsTheyCome) {
  carChargerState c;
  c.recordOfferedCurrent(16, At(10s));
  // Ten seconds older than the value it replaces, and still taken, time included. A meter's power
  // would have ignored it.
  c.recordOfferedCurrent(10, At(0s));
  EXPECT_EQ(c.OfferedCurrent(), 10);
  EXPECT_EQ(c.OfferedCurrentAt(), At(0s));
  // The first time is when the session began, the second when that was reported; the record keeps
  // them apart.
  c.recordSessionStartedAt(At(-1h), At(1s));
  c.recordSessionFinishedAt(At(-5min), At(2s));
  c.recordSessionEnergy(12.5, At(3s));
  EXPECT_EQ(c.SessionStartedAt(), At(-1h));
  EXPECT_EQ(c.SessionStartedAtRecordedAt(), At(1s));
  EXPECT_EQ(c.SessionFinishedAt(), At(-5min));
  EXPECT_EQ(c.SessionFinishedAtRecordedAt(), At(2s));
  EXPECT_EQ(c.SessionEnergy(), 12.5);
  EXPECT_EQ(c.SessionEnergyAt(), At(3s));

  loadBalancingCapableCarChargerState lb;
  EXPECT_FALSE(lb.HasCableCurrent());
  lb.recordCableCurrent(20, At(0s));
  EXPECT_TRUE(lb.HasCableCurrent());
  EXPECT_EQ(lb.CableCurrent(), 20);
  // Clearing is itself a dated report: the value goes, but the time moves on to 1s. As the getter
  // then returns 0, HasCableCurrent is what tells an absent current from a real 0.
  lb.recordCableCurrent(std::nullopt, At(1s));
  EXPECT_FALSE(lb.HasCableCurrent());
  EXPECT_EQ(lb.CableCurrent(), 0);
  EXPECT_EQ(lb.CableCurrentAt(), At(1s));
  lb.recordPhaseMode(PhaseMode("NL1"), At(2s));
  lb.recordMaxCurrent(32, At(3s));
  EXPECT_EQ(lb.PhaseMode(), PhaseMode("NL1"));
  EXPECT_EQ(lb.MaxCurrent(), 32);
  EXPECT_EQ(lb.MaxCurrentAt(), At(3s));
}

// Seeding: history first, then the stored maximum, then the plain and the extended reports.
TEST_F(StateRecordTest, MeterStateSeedsFromHistoryAndInventory) {
  // Set up before the record is built, so that it is in place when seeding logs the malformed
  // entries.
  base::log::CapturingSink logs;
  // The clock is a reference member without a default, so it has to be bound here; the other
  // fields may be filled in afterwards.
  stateInitializationContext ctx{.clock = *clock_};
  ctx.measurementRetention = kRetention;
  namespace unit = ampwise::unit;
  ctx.measurements.Add(5, At(-2h), 900, unit::Power("W"), DirectionImport, "");
  ctx.measurements.Add(5, At(-2h), 40, unit::Energy("kWh"), DirectionImport, "");
  ctx.measurements.Add(5, At(-2h), 3, unit::Amperage("A"), DirectionImport, "i2");
  ctx.measurements.Add(6, At(-2h), 111, unit::Power("W"), DirectionImport, "");  // another meter
  ctx.values.Add(5, 2000, unit::Power("W"), DirectionImport);
  // 2023-11-14T22:13:20Z is kNow.
  ctx.deviceStates = InventoryState(R"({"devices":[{"id":5,"services":[{"name":"meter_elec",
    "attributes":[
      {"name":"meter","values":[
        {"ts":"2023-11-14T22:12:20Z","val":2500,"props":{"unit":"W"}},
        {"ts":"2023-11-14T22:12:20Z","val":41,"props":{"unit":"kWh"}},
        {"ts":"2023-11-14T22:12:20Z","val":6,"props":{"unit":"A"}}]},
      {"name":"meter_ext","values":[
        {"ts":"not a time","val":{"p_import":1}},
        {"ts":"2023-11-14T22:13:00Z","val":"not a map"},
        {"ts":"2023-11-14T22:13:00Z","val":{"p_import":1800,"i1":7,"i2":8,"i":9}},
        {"ts":"2023-11-14T22:12:00Z","val":{"e_import":39}}]}]}]}]})");

  // Power meets 900 from history, 2500 a minute before kNow and 1800 twenty seconds before it. The
  // last is current by its time, and 2500 is the maximum by its size.
  auto s = newMeterState(5, ctx);

  EXPECT_EQ(s->Power(), 1800);  // the newest of the plain and the extended report
  EXPECT_EQ(s->PowerAt(), At(-20s));
  EXPECT_EQ(s->MaximumPower(), 2500);  // the seeded reading above the stored maximum
  EXPECT_EQ(s->MaximumPowerRefreshedAt(), kNow);
  EXPECT_EQ(s->PowerSeries().size(), 3u);  // history and both readings
  EXPECT_EQ(s->Energy(), 41);              // the older extended energy stays behind
  // The extended reading of 39 is older than 41, so it does not become current, yet it still
  // enters the series beside 40 and 41.
  EXPECT_EQ(s->EnergySeries().size(), 3u);
  EXPECT_EQ(s->Current("i1"), 9);  // "i" is recorded after "i1" at the same time
  EXPECT_EQ(s->Current("i2"), 8);
  // The plain report's ampere value names no phase and counts as "i1": the series holds 6 from
  // there, then 7 and 9 from the extended report.
  EXPECT_EQ(s->CurrentSeries("i1").size(), 3u);
  // The 3 from history and the 8 from the extended report.
  EXPECT_EQ(s->CurrentSeries("i2").size(), 2u);
  EXPECT_EQ(s->MaximumCurrent(), 9);
  // A bad entry costs only itself: one has an unreadable time, the other a value that is no map,
  // and the entries after them are still seeded.
  EXPECT_TRUE(logs.Has("failed to get time value", base::log::Level::kError));
  EXPECT_TRUE(logs.Has("failed to get float map value", base::log::Level::kError));
}

TEST_F(StateRecordTest, MeterStateWithoutAnythingStored) {
  auto s = newMeterState(5, stateInitializationContext{.clock = *clock_});
  EXPECT_EQ(s->MaximumPower(), 0);
  // Stamped although no maximum was stored, so a set refresh time does not show that one was
  // found.
  EXPECT_EQ(s->MaximumPowerRefreshedAt(), kNow);
  EXPECT_TRUE(s->PowerAt().IsZero());
  EXPECT_TRUE(s->CurrentSeries("i3").empty());
}

TEST_F(StateRecordTest, CarChargerStateSeedsOfferedCurrentOnlyFromNumbers) {
  struct Case {
    std::string_view props;
    std::optional<std::int64_t> offered;
  };
  // A zero is a real offer and gets the report's time. A negative number, text or a missing
  // property leaves the time at zero as well, which is how the two zeros are told apart.
  for (auto [props, offered] :
       {Case{R"({"offered_current":"16"})", 16}, Case{R"({"offered_current":"0"})", 0},
        Case{R"({"offered_current":"-3"})", std::nullopt},
        Case{R"({"offered_current":"abc"})", std::nullopt}, Case{R"({})", std::nullopt}}) {
    SCOPED_TRACE(props);
    stateInitializationContext ctx{.clock = *clock_};
    // Doubled braces come out as single ones; the lone pair after "props" is where the case's
    // object goes in.
    ctx.deviceStates = InventoryState(fmt::format(
        R"({{"devices":[{{"id":7,"services":[{{"name":"chargepoint","attributes":[
          {{"name":"current_session","values":[{{"ts":"2023-11-14T22:13:10Z","val":4.5,
          "props":{}}}]}}]}}]}}]}})",
        props));
    auto s = newCarChargerState(7, ctx);
    // The session energy is the report's own value, so it is seeded even when the offered current
    // cannot be read.
    EXPECT_EQ(s->SessionEnergy(), 4.5);
    EXPECT_EQ(s->SessionEnergyAt(), At(-10s));
    EXPECT_EQ(s->OfferedCurrent(), offered.value_or(0));
    EXPECT_EQ(s->OfferedCurrentAt(), offered ? At(-10s) : base::Time());
  }
}

TEST_F(StateRecordTest, CarChargerStateSeedsSessionStartButNotFinish) {
  stateInitializationContext ctx{.clock = *clock_};
  ctx.deviceStates = InventoryState(R"({"devices":[{"id":7,"services":[{"name":"chargepoint",
    "attributes":[{"name":"current_session","values":[{"ts":"2023-11-14T22:13:10Z","val":4.5,
    "props":{"started_at":"2023-11-14T21:13:20Z","finished_at":"2023-11-14T22:00:00Z"}}]},
    {"name":"max_current","values":[{"ts":"2023-11-14T22:13:00Z","val":32}]},
    {"name":"phase_mode","values":[{"ts":"2023-11-14T22:12:00Z","val":"NL1L2L3"}]}]}]}]})");
  auto s = newCarChargerState(7, ctx);
  EXPECT_EQ(s->SessionStartedAt(), At(-1h));
  // The start is dated with the time of the report that carried it, ten seconds before kNow, not
  // with the start itself.
  EXPECT_EQ(s->SessionStartedAtRecordedAt(), At(-10s));
  // The report does carry a finish time; seeding leaves it out, so the record shows none until one
  // is recorded.
  EXPECT_TRUE(s->SessionFinishedAt().IsZero());

  // Built from the same context but from other attributes, each with its own time: 22:13:00 is 20
  // seconds before kNow and 22:12:00 is 80.
  auto lb = newLoadBalancingCapableCarChargerState(7, ctx);
  EXPECT_EQ(lb->MaxCurrent(), 32);
  EXPECT_EQ(lb->MaxCurrentAt(), At(-20s));
  EXPECT_EQ(lb->PhaseMode(), PhaseMode("NL1L2L3"));
  EXPECT_EQ(lb->PhaseModeAt(), At(-80s));
  EXPECT_FALSE(lb->HasCableCurrent());

  // Another charger's state is not this one's.
  auto other = newCarChargerState(8, ctx);
  // A device id without a match still yields a record, with its times at zero, rather than a null
  // pointer.
  EXPECT_TRUE(other->SessionEnergyAt().IsZero());
  EXPECT_TRUE(newLoadBalancingCapableCarChargerState(8, ctx)->MaxCurrentAt().IsZero());
}

}  // namespace
}  // namespace loadwarden::devicemanager
