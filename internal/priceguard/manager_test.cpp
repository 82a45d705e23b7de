/*
 * Drives the price guard's manager through fakes and checks the set of spans it hands to the
 * scheduler. A test sets prices, settings and charger state, calls ApplySchedule, and reads back
 * the recorded reconciliation. Settings, prices and the clock may change under a living manager,
 * but a new scheduler needs a new manager, since the old one keeps the scheduler it was built
 * with. Further tests cover the pure schedule calculation, the departure told for a charger, the
 * ending of user overrides, and the guard task with its votes and logging.
 */
#include "internal/priceguard/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "internal/devicemanager/state.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_store.h"
#include "internal/priceguard/testing/fakes.h"
#include "internal/priceguard/testing/fixtures.h"
#include "internal/schedule/testing/fake_scheduler.h"

namespace loadwarden::priceguard {
namespace {

using base::Time;
using base::Zone;
using devicemanager::NewStateValue;
using devicemanager::testing::FakeStore;
using devicemanager::testing::NewTestLoadBalancingCapableCarCharger;
using devicemanager::testing::NewTestRoomThermostat;
using devicemanager::testing::NewTestWaterBoiler;
using schedule::testing::FakeScheduler;
using std::chrono::hours;
using std::chrono::minutes;
using ::testing::ElementsAre;
using testing::FakeConfigService;
using testing::FakeEnergyPriceManager;
using testing::Hourly;
using ::testing::IsEmpty;
using testing::Local;
using testing::Oslo;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
using testing::WednesdayMorning;

// One letter per span in order: U kept scaled up, D kept scaled down.
std::string Types(const schedule::Spans& spans) {
  // Any type other than kept scaled up reads as D, so the string has one letter per span and can
  // be compared with the output of Up.
  std::string out;
  for (const auto& s : spans) out += s.Type == schedule::SpanTypeKeepScaledUp ? 'U' : 'D';
  return out;
}

// Callers index the result by hour, so they count on the filter leaving the spans in the order
// they were handed over.
schedule::Spans OfDevice(const schedule::Spans& spans, std::int64_t id) {
  return spans.Filter({schedule::FilterSpanByDeviceIDs({id})});
}

// Holds one manager wired to fakes, plus a boiler (5), two chargers (9 and 11) and a thermostat
// (13). The tests refer to the devices by these ids, so changing one here means changing the
// settings and expectations too.
class PriceGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The thermostat is there to be left out: it is in the store, yet the price guard must neither
    // count it nor plan for it.
    store_->SetDevices({boiler_, charger_, otherCharger_, thermostat_});
    store_->SetReady(true);
  }

  // The spans of the one reconciliation the last call made.
  schedule::Spans Ensured() {
    // The fake keeps adding to its list of calls, so this works only after exactly one
    // ApplySchedule on the current scheduler. A test that applies twice has to read the list
    // itself.
    auto calls = scheduler_->EnsuredSpans();
    EXPECT_THAT(calls, SizeIs(1));
    // EXPECT_THAT does not stop the test, so without this return back() would be called on an
    // empty list.
    if (calls.empty()) return {};
    EXPECT_EQ(calls.back().tier, schedule::TierOptimization);
    EXPECT_EQ(calls.back().source, "price_guard");
    EXPECT_FALSE(calls.back().extend);
    return calls.back().spans;
  }

  // Gives the charger both things a running session needs here, a start and a state. The start is
  // stored in the zone it is passed in, which lets a test use UTC on purpose.
  void StartSession(devicemanager::CarCharger& charger, const Time& start,
                    const std::string& state = "charging") {
    charger.recordSessionStartedAt(start, start);
    charger.recordState(NewStateValue(state), start);
  }

  // Members are built in this order and destroyed in reverse. The clock comes first because the
  // devices, the scheduler and the manager are built on it, and the manager comes last because it
  // takes the fakes above and must not outlive the clock.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(Local(5, 23, 30));
  std::shared_ptr<devicemanager::Controller> boiler_ = NewTestWaterBoiler(5, *clock_);
  std::shared_ptr<devicemanager::LoadBalancingCapableCarCharger> charger_ =
      NewTestLoadBalancingCapableCarCharger(9, *clock_);
  std::shared_ptr<devicemanager::LoadBalancingCapableCarCharger> otherCharger_ =
      NewTestLoadBalancingCapableCarCharger(11, *clock_);
  std::shared_ptr<devicemanager::Controller> thermostat_ = NewTestRoomThermostat(13, *clock_);
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<FakeConfigService> cfg_ = std::make_shared<FakeConfigService>();
  std::shared_ptr<FakeEnergyPriceManager> prices_ = std::make_shared<FakeEnergyPriceManager>();
  std::shared_ptr<FakeScheduler> scheduler_ = std::make_shared<FakeScheduler>(*clock_);
  std::shared_ptr<Manager> manager_ = NewManager(cfg_, store_, prices_, scheduler_, *clock_);
};

// 24 distinct prices of Tuesday, dearest first at 00:00 so that sorting by price is no accident.
const std::vector<std::int64_t> kDistinct = {240, 10, 230, 20,  220, 30,  210, 40,
                                             200, 50, 190, 60,  180, 70,  170, 80,
                                             160, 90, 150, 100, 140, 110, 130, 120};

// U at the given hours, D elsewhere, over 24 hours.
std::string Up(const std::vector<int>& hours) {
  // The index is not checked, so hours must lie between 0 and 23. The parameter hides the chrono
  // `hours` within this function.
  std::string out(24, 'D');
  for (int h : hours) out[h] = 'U';
  return out;
}

// 24 of the same price but three cheaper hours of equal price.
std::vector<std::int64_t> Ties() {
  // The three hours at 5 have nothing cheaper and share percentile 0. The other 21 have three of
  // 24 prices below them, 12.5 percent, so a demarcation of 0 leaves them down.
  std::vector<std::int64_t> v(24, 9);
  for (int h : {1, 4, 23}) v[h] = 5;
  return v;
}

// A price's percentile is the share of its day's prices that are cheaper. In kDistinct, 130 has 12
// of 24 below it, exactly 50, and is still active at a demarcation of 50; 140 has 13 below it,
// over 54, and is not. The dearest stays under 100, so a demarcation of 100 takes in the whole
// day.
TEST_F(PriceGuardTest, ActivePeriodsFollowTheDemarcationPercentile) {
  struct Case {
    const char* name;
    std::int64_t percentile;
    std::vector<std::int64_t> values;
    std::string types;
  };
  for (const auto& c : std::vector<Case>{
           // The 13 cheapest (10 to 130: percentiles 0 to 50) up, the 11 dearest down.
           {"fifty", 50, kDistinct, Up({1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 22, 23})},
           {"zero: the cheapest hour only", 0, kDistinct, Up({1})},
           {"zero: every hour at the cheapest price", 0, Ties(), Up({1, 4, 23})},
           {"a hundred: every hour", 100, kDistinct, std::string(24, 'U')},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh scheduler drops the calls of the previous case, as Ensured expects a single one. The
    // manager is rebuilt with it, or it would go on reporting to the old scheduler.
    scheduler_ = std::make_shared<FakeScheduler>(*clock_);
    manager_ = NewManager(cfg_, store_, prices_, scheduler_, *clock_);
    cfg_->Set(settings::kDemarcationPercentile, c.percentile);
    cfg_->Set(settings::kControlledDevices, {5});
    prices_->SetSchedule(Hourly(Local(5, 0), c.values));

    ASSERT_TRUE(manager_->ApplySchedule());
    auto spans = Ensured();
    ASSERT_THAT(spans, SizeIs(24));
    EXPECT_EQ(Types(spans), c.types);
    // Index i is also the hour of the day, since there is one span per hourly price, without gaps
    // or merging of neighbours that have the same type.
    for (std::size_t i = 0; i < spans.size(); ++i) {
      const auto& s = spans[i];
      EXPECT_EQ(s.DeviceID, 5);
      EXPECT_EQ(s.From, Local(5, 0).Add(hours(i)));
      EXPECT_EQ(s.To, Local(5, 0).Add(hours(i + 1)));
      EXPECT_EQ(s.Context, s.Type == schedule::SpanTypeKeepScaledUp ? "low_price" : "high_price");
      EXPECT_TRUE(s.ContextTime.IsZero());
      EXPECT_TRUE(s.Revert);
      EXPECT_EQ(s.Status, schedule::SpanStatusPending);
      EXPECT_TRUE(s.SpanID.empty());
    }
  }
}

TEST(CalculateOptimizationSchedule, RanksEachPeriodWithinItsOwnDayAndSortsByStart) {
  // Two days given out of order; each day's cheapest hour is ranked 0 within its own day.
  auto s = std::make_shared<ampwise::price::Schedule>(*Hourly(Local(6, 0), {7, 3, 5}));
  auto first = Hourly(Local(5, 0), {100, 1, 50});
  // Tuesday's prices are appended after Wednesday's, so the input is out of order and the result
  // can come out by start only if it is sorted.
  s->Prices.insert(s->Prices.end(), first->Prices.begin(), first->Prices.end());

  // At 0 only the cheapest hour of a day is active. Ranked over both days together, Wednesday's 3
  // would have Tuesday's 1 below it, one of six, and would no longer qualify.
  auto periods = CalculateOptimizationSchedule("water_heating", s.get(), 0, Local(5, 12));
  ASSERT_THAT(periods, SizeIs(6));
  std::vector<std::int64_t> percentiles, values;
  for (std::size_t i = 0; i < periods.size(); ++i) {
    EXPECT_EQ(periods[i].From, i < 3 ? Local(5, i) : Local(6, i - 3));
    EXPECT_EQ(periods[i].Category, "water_heating");
    EXPECT_EQ(periods[i].Mode, OptimizationModeOptimized);
    percentiles.push_back(periods[i].Percentile);
    values.push_back(periods[i].Price);
  }
  // Within a day of only three prices the others are not part of the day at all.
  EXPECT_THAT(values, ElementsAre(100, 1, 50, 7, 3, 5));
  // The share is rounded up: 50 has one of three prices below it, 33.3 percent, giving 34, and 100
  // has two, 66.7 percent, giving 67.
  EXPECT_THAT(percentiles, ElementsAre(67, 0, 34, 67, 0, 34));
  for (std::size_t i = 0; i < periods.size(); ++i) {
    EXPECT_EQ(periods[i].Active, i == 1 || i == 4) << i;
    EXPECT_EQ(periods[i].Reason, periods[i].Active ? "low_price" : "high_price") << i;
  }
  // A schedule that exists but holds no prices gives no periods at all. The fallback day is kept
  // for a null schedule.
  EXPECT_THAT(CalculateOptimizationSchedule("water_heating", Hourly(Local(5, 0), {}).get(), 50,
                                            Local(5, 12)),
              IsEmpty());
}

TEST_F(PriceGuardTest, WithoutValidPricesEachDeviceRunsTheWholeLocalDay) {
  struct Case {
    const char* name;
    Time now;
    Time midnight, next;
  };
  for (const auto& c : std::vector<Case>{
           {"an ordinary day", Local(5, 23, 30), Local(5, 0), Local(6, 0)},
           {"spring forward: 23 hours", Time::Date(2024, 3, 31, 12, 0, 0, 0, Oslo()),
            Time::Date(2024, 3, 31, 0, 0, 0, 0, Oslo()),
            Time::Date(2024, 4, 1, 0, 0, 0, 0, Oslo())},
           {"fall back: 25 hours", Time::Date(2024, 10, 27, 1, 30, 0, 0, Oslo()),
            Time::Date(2024, 10, 27, 0, 0, 0, 0, Oslo()),
            Time::Date(2024, 10, 28, 0, 0, 0, 0, Oslo())},
       }) {
    SCOPED_TRACE(c.name);
    scheduler_ = std::make_shared<FakeScheduler>(*clock_);
    manager_ = NewManager(cfg_, store_, prices_, scheduler_, *clock_);
    // The manager holds a reference to this clock, so setting it after construction still decides
    // which day the fallback covers.
    clock_->Set(c.now);
    prices_->SetSchedule(nullptr);
    cfg_->Set(settings::kControlledDevices, {5, 9});

    ASSERT_TRUE(manager_->ApplySchedule());
    auto spans = Ensured();
    ASSERT_THAT(spans, SizeIs(2));
    for (const auto& s : spans) {
      EXPECT_EQ(s.From, c.midnight);
      // The end is the next local midnight, not the start plus 24 hours. That sum would end at
      // 01:00 the next day in the spring case and at 23:00 the same day in the autumn one.
      EXPECT_EQ(s.To, c.next);
      EXPECT_EQ(s.Type, schedule::SpanTypeKeepScaledUp);
      EXPECT_EQ(s.Context, "fallback");
    }
    EXPECT_EQ(spans[0].DeviceID, 5);
    EXPECT_EQ(spans[1].DeviceID, 9);
  }
}

// A guard that is not configured must still reconcile, with an empty set, because that is what
// ends the spans of an earlier run. Ensured fails if the call is skipped.
TEST_F(PriceGuardTest, NotConfiguredEndsThePriceGuardSpans) {
  struct Case {
    const char* name;
    bool deliveryArea;
    std::vector<std::int64_t> controlled;
  };
  for (const auto& c : std::vector<Case>{
           {"no delivery area", false, {5}},
           {"no controlled device", true, {}},
           {"only ids no eligible device answers to", true, {13, 404}},
       }) {
    SCOPED_TRACE(c.name);
    scheduler_ = std::make_shared<FakeScheduler>(*clock_);
    manager_ = NewManager(cfg_, store_, prices_, scheduler_, *clock_);
    prices_->SetConfigured(c.deliveryArea);
    // Prices are present in these cases, so the empty set comes from the missing area or devices
    // and not from a lack of prices. Missing prices alone would give fallback spans instead.
    prices_->SetSchedule(Hourly(Local(5, 0), kDistinct));
    cfg_->Set(settings::kControlledDevices, c.controlled);

    EXPECT_FALSE(manager_->IsConfigured());
    ASSERT_TRUE(manager_->ApplySchedule());
    EXPECT_THAT(Ensured(), IsEmpty());
  }
}

TEST_F(PriceGuardTest, ApplyScheduleReturnsTheSchedulersFailureUnchanged) {
  cfg_->Set(settings::kControlledDevices, {5});
  scheduler_->FailNext("EnsureScheduleSpans", base::Error("scheduler: disk full"));
  auto r = manager_->ApplySchedule();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "scheduler: disk full");
}

TEST_F(PriceGuardTest, EligibleAndControlledDevices) {
  cfg_->Set(settings::kControlledDevices, {404, 9, 5, 13});
  prices_->SetSchedule(Hourly(Local(5, 0), kDistinct));

  // Eligible devices follow the store's order and ignore the controlled setting, so charger 11 is
  // listed although it is not controlled.
  EXPECT_EQ(manager_->GetEligibleDevices().ControllerIDs(), (std::vector<std::int64_t>{5, 9, 11}));
  EXPECT_EQ(manager_->EligibleDevicesCount(), 3);
  ASSERT_TRUE(manager_->ApplySchedule());
  auto spans = Ensured();
  // In the order of the setting; the unknown id and the thermostat are skipped.
  ASSERT_THAT(spans, SizeIs(48));
  EXPECT_EQ(spans.front().DeviceID, 9);
  EXPECT_EQ(spans.back().DeviceID, 5);

  // The change is made under the same manager, so the next run must read it afresh. Charger 9
  // stays in the controlled setting but loses its spans because it is no longer eligible.
  cfg_->SetLoadwardenDisableChargerPausing(true);
  EXPECT_EQ(manager_->GetEligibleDevices().ControllerIDs(), (std::vector<std::int64_t>{5}));
  EXPECT_EQ(manager_->EligibleDevicesCount(), 1);
  ASSERT_TRUE(manager_->ApplySchedule());
  // This is the second reconciliation on one scheduler, so the list is read directly instead of
  // through Ensured.
  auto calls = scheduler_->EnsuredSpans();
  ASSERT_THAT(calls, SizeIs(2));
  EXPECT_THAT(calls.back().spans, SizeIs(24));
  EXPECT_THAT(OfDevice(calls.back().spans, 9), IsEmpty());
}

TEST_F(PriceGuardTest, AChargerInSessionWithAScheduleChargesForItsDeparture) {
  // Tuesday 00:00 to Thursday 00:00 in Oslo; the night's cheapest hours are 02:00 to 05:00.
  std::vector<std::int64_t> values(48, 500);
  // Indices count hours from Tuesday 00:00, so 26 is Wednesday 02:00 and 30 is the hour that ends
  // at the 07:00 departure.
  for (int h : {26, 27, 28}) values[h] = 10;
  values[22] = 400;  // the running hour, dear
  prices_->SetSchedule(Hourly(Local(5, 0), values));
  cfg_->Set(settings::kDemarcationPercentile, 0);
  cfg_->Set(settings::kControlledDevices, {9, 11, 5});
  // A schedule of the water heater changes nothing: only a charger has a session.
  auto schedules = WednesdayMorning(9);
  schedules.push_back(WednesdayMorning(5).front());
  cfg_->Set(settings::kChargingSchedules, schedules);
  // 22:15 in Oslo, kept by the charger in UTC: a departure told in UTC would be 08:00 in Oslo.
  StartSession(*charger_, Local(5, 22, 15).UTC());
  // This charger is in the same session but has no charging schedule. It serves as the control:
  // whatever differs between the two comes from the departure alone.
  StartSession(*otherCharger_, Local(5, 22, 15).UTC());

  ASSERT_TRUE(manager_->ApplySchedule());
  auto spans = Ensured();
  auto own = OfDevice(spans, 9);
  auto other = OfDevice(spans, 11);
  ASSERT_THAT(own, SizeIs(48));
  ASSERT_THAT(other, SizeIs(48));

  const Time departure = Local(6, 7);
  std::vector<int> departureHours, charged;
  for (std::size_t i = 0; i < own.size(); ++i) {
    // Outside the departure window the charger's own copy must match the category's periods hour
    // for hour.
    if (own[i].Context != "departure") {
      EXPECT_EQ(own[i].Type, other[i].Type) << i;
      EXPECT_EQ(own[i].Context, other[i].Context) << i;
      continue;
    }
    EXPECT_EQ(own[i].ContextTime, departure);
    departureHours.push_back(static_cast<int>(i));
    if (own[i].Type == schedule::SpanTypeKeepScaledUp) charged.push_back(static_cast<int>(i));
  }
  // The running hour and every hour up to the departure decide; three cheapest are charged.
  EXPECT_THAT(departureHours, ElementsAre(22, 23, 24, 25, 26, 27, 28, 29, 30));
  // The window opens at 22:00 with the hour of the session start, 22:15, although the clock
  // already reads 23:30. Among its nine hours, the three at 10 are chosen.
  EXPECT_THAT(charged, ElementsAre(26, 27, 28));
  // The charger without a schedule keeps the category's periods, untouched by the copy.
  for (const auto& s : other) EXPECT_NE(s.Context, "departure");
  for (const auto& s : OfDevice(spans, 5)) EXPECT_NE(s.Context, "departure");
  // Hour 22 costs 400, the cheapest of Tuesday, so the category runs it at demarcation 0. Up to
  // the departure three hours cost less, so the charger with a schedule waits.
  EXPECT_EQ(own[22].Type, schedule::SpanTypeKeepScaledDown);
  EXPECT_EQ(other[22].Type, schedule::SpanTypeKeepScaledUp);
  // The category's schedule as the app reads it carries no charger's departure.
  for (const auto& p : manager_->GetOptimizationSchedule("car_charging"))
    EXPECT_NE(p.Reason, "departure");

  // The departure the notifier tells is the one planned above, in Oslo, not 07:00 UTC.
  EXPECT_EQ(manager_->GetActiveDepartureTime(9), departure);
  // The zone is checked apart from the instant: 3600 is Oslo's winter offset, while the session
  // start was recorded in UTC.
  EXPECT_EQ(manager_->GetActiveDepartureTime(9).Offset(), 3600);
  EXPECT_TRUE(manager_->GetActiveDepartureTime(11).IsZero());
  // Without prices the guard plans no departure, so none is told.
  prices_->SetSchedule(nullptr);
  EXPECT_TRUE(manager_->GetActiveDepartureTime(9).IsZero());
  // The prices are put back first, so that being disabled is the only reason left for the zero
  // time below.
  prices_->SetSchedule(Hourly(Local(5, 0), values));
  cfg_->SetLoadwardenEnabled(false);
  EXPECT_TRUE(manager_->GetActiveDepartureTime(9).IsZero());
}

// A session needs a start, no finish and a fitting state. Each case breaks one of these while the
// charging schedule and the prices stay valid, so only the missing session can keep the departure
// out.
TEST_F(PriceGuardTest, AChargerNotInSessionKeepsTheCategorysPeriods) {
  struct Case {
    const char* name;
    const char* state;
    bool started;
    bool finished;
  };
  for (const auto& c : std::vector<Case>{
           {"disconnected with the start still set", "disconnected", true, false},
           {"finished", "finished", true, false},
           {"error", "error", true, false},
           {"session finished", "charging", true, true},
           {"no session start", "ready_to_charge", false, false},
       }) {
    SCOPED_TRACE(c.name);
    // Recorded session values stay on a charger, so each case gets a new one; a start left from an
    // earlier case would spoil the last.
    auto charger = NewTestLoadBalancingCapableCarCharger(9, *clock_);
    store_->SetDevices({charger});
    scheduler_ = std::make_shared<FakeScheduler>(*clock_);
    manager_ = NewManager(cfg_, store_, prices_, scheduler_, *clock_);
    // With 48 equal prices no hour has a cheaper one, so the category marks them all low_price and
    // any departure period would stand out.
    prices_->SetSchedule(Hourly(Local(5, 0), std::vector<std::int64_t>(48, 100)));
    cfg_->Set(settings::kControlledDevices, {9});
    cfg_->Set(settings::kChargingSchedules, WednesdayMorning(9));
    const Time start = Local(5, 22, 15);
    if (c.started) charger->recordSessionStartedAt(start, start);
    if (c.finished) charger->recordSessionFinishedAt(start.Add(minutes(5)), start);
    charger->recordState(NewStateValue(c.state), start);

    ASSERT_TRUE(manager_->ApplySchedule());
    auto spans = Ensured();
    ASSERT_THAT(spans, SizeIs(48));
    for (const auto& s : spans) EXPECT_EQ(s.Context, "low_price");
    EXPECT_TRUE(manager_->GetActiveDepartureTime(9).IsZero());
  }
}

// An active span of the tier for the device, as the scheduler holds it.
schedule::Span Held(std::string id, std::int64_t device, schedule::Tier tier,
                    schedule::SpanStatus status = schedule::SpanStatusActive) {
  // The span runs from 23:00 to 01:00, around the fixture's 23:30, so ending it now visibly moves
  // its end.
  auto s = schedule::NewSpan(device, Local(5, 23), Local(6, 1), std::move(tier), "",
                             schedule::SpanTypeKeepScaledUp, "app", true);
  s.SpanID = std::move(id);
  s.Status = std::move(status);
  return s;
}

TEST_F(PriceGuardTest, OrphanedOverridesEndNowWhateverGuardControlsTheDevice) {
  cfg_->Set(settings::kControlledDevices, {5});  // was [5, 9]
  // Apart from the two to be ended, each span fails one condition: its device is controlled, its
  // tier is not the plain override, or it is only pending. Device 13 is a thermostat the price
  // guard never serves, yet its override ends too.
  scheduler_->SetSpans({
      Held("kept", 5, schedule::TierOverride),
      Held("orphan", 9, schedule::TierOverride),
      Held("other guard", 13, schedule::TierOverride),
      Held("forced", 9, schedule::TierForcedOverride),
      Held("pending", 9, schedule::TierOverride, schedule::SpanStatusPending),
      Held("optimization", 9, schedule::TierOptimization),
  });

  ASSERT_TRUE(manager_->ExpireOrphanedOverrides());
  auto expired = scheduler_->Expired();
  EXPECT_THAT(expired, UnorderedElementsAre(FakeScheduler::ExpireCall{"orphan", false, true},
                                            FakeScheduler::ExpireCall{"other guard", false, true}));
  auto held = scheduler_->ActiveSchedule();
  auto orphan = held.Find({schedule::FilterSpanByIDs({"orphan"})});
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->Status, schedule::SpanStatusExpired);
  // The end moves from 01:00 to the clock's 23:30, and the span stays in the schedule as expired
  // instead of being removed.
  EXPECT_EQ(orphan->To, clock_->Now());
  EXPECT_EQ(held.Find({schedule::FilterSpanByIDs({"kept"})})->Status, schedule::SpanStatusActive);
}

TEST_F(PriceGuardTest, ExpireOverridesStopsAtTheFirstFailure) {
  scheduler_->SetSpans(
      {Held("a", 5, schedule::TierOverride), Held("b", 9, schedule::TierOverride)});
  scheduler_->FailNext("ExpireScheduleSpan", base::Error("scheduler: disk full"));

  // The ids are given against the order of the stored spans, so trying "b" first shows that the
  // argument decides the order.
  auto r = manager_->ExpireOverrides({9, 5});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "scheduler: disk full");
  // Collected in the order of the ids; nothing after the failure is tried.
  EXPECT_THAT(scheduler_->Expired(), ElementsAre(FakeScheduler::ExpireCall{"b", false, true}));
}

TEST_F(PriceGuardTest, GuardTaskRunsApplyScheduleWhileEnabledAndReady) {
  std::atomic<bool> enabled = false;
  // The interval has to be set before TaskGuard is called, because the task takes its duration
  // when it is built.
  ASSERT_TRUE(cfg_->Set(settings::kGuardInterval, minutes(2)));
  // The lambda captures the flag by reference, so the first voter follows later changes to it. The
  // second voter asks the store whether it is ready.
  auto task = TaskGuard(
      cfg_, manager_, [&] { return enabled.load(); }, store_);
  EXPECT_EQ(task.duration, minutes(2));
  ASSERT_THAT(task.voters, SizeIs(2));
  EXPECT_FALSE(task.voters[0]());
  enabled = true;
  EXPECT_TRUE(task.voters[0]());
  EXPECT_TRUE(task.voters[1]());
  store_->SetReady(false);
  EXPECT_FALSE(task.voters[1]());

  cfg_->Set(settings::kControlledDevices, {5});
  scheduler_->FailNext("EnsureScheduleSpans", base::Error("scheduler: disk full"));
  std::vector<base::log::Entry> entries;
  {
    // The sink captures only within this block, and its entries are copied out before it is
    // destroyed.
    base::log::CapturingSink sink;
    // Called directly while the store is still not ready: the handler applies the schedule without
    // asking the voters, so holding it back is left to whoever runs the task.
    task.handler();
    entries = sink.Entries();
  }

  // The failure ends in one error entry carrying the scheduler's text, and the handler returns
  // normally, so the task can run again.
  ASSERT_THAT(entries, SizeIs(1));
  EXPECT_EQ(entries[0].level, base::log::Level::kError);
  EXPECT_EQ(entries[0].message, "price_guard: failed to apply price guard schedule");
  ASSERT_THAT(entries[0].fields, SizeIs(1));
  EXPECT_EQ(entries[0].fields[0].key, "error");
  EXPECT_EQ(entries[0].fields[0].value, "scheduler: disk full");
}

}  // namespace
}  // namespace loadwarden::priceguard
