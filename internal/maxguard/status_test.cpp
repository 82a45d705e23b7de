#include "internal/maxguard/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "internal/schedule/testing/times.h"

namespace loadwarden::maxguard {
namespace {

using namespace std::chrono_literals;
using ampwise::series::EstimationStrategyPrevious;
using ampwise::series::Point;
using ampwise::series::Series;
using base::Time;
using base::Zone;

using schedule::testing::At;

// A status made at `now`.
EnergyStatus StatusAt(Time now, Series main, double power, std::vector<Series> chargers = {}) {
  const base::FakeClock clock(now);
  return newStatus(std::move(main), power, 15, 0.05, EstimationStrategyPrevious,
                   std::move(chargers), clock);
}

// 20 kW from 12:00 to 12:30 with the previous-value strategy: 10 kWh by 12:30.
Series TenKWhByHalfPast() { return Series({{At(12, 0), 20000}, {At(12, 30), 17000}}); }

TEST(EnergyStatus, DerivedValues) {
  struct Case {
    const char* name;
    Time now;
    Series main;
    double power;
    double energy, energyLeft, powerLimit, unbufferedLimit;
    bool energyExceeded, powerExceeded, unbufferedExceeded;
    base::Duration timeLeft;
  };
  const Case cases[] = {
      {"half an hour left, above the limit", At(12, 30), TenKWhByHalfPast(), 17000, 10, 5, 8500,
       10000, false, true, true, 15min},
      {"power at the limit", At(12, 30), TenKWhByHalfPast(), 8500, 10, 5, 8500, 10000, false, false,
       false, 0s},
      {"energy above the limit", At(12, 24), Series({{At(12, 0), 40000}, {At(12, 24), 40000}}),
       40000, 16, 0, 0, 0, true, true, true, 0s},
      {"last 30 s of the hour", At(12, 59, 30),
       Series({{At(12, 0), 20000}, {At(12, 30), 0}, {At(12, 59, 30), 0}}), 1020000, 10, 5,
       4.25 * 120 * 1000, 5.0 * 120 * 1000, false, true, true, 15s},
      {"on the hour, nothing used", At(12, 0), Series({{At(12, 0), 1000}}), 1000, 0, 15, 14250,
       15000, false, false, false, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EnergyStatus s = StatusAt(c.now, c.main, c.power);
    EXPECT_EQ(s.Time, c.now);
    EXPECT_DOUBLE_EQ(s.Energy, c.energy);
    EXPECT_DOUBLE_EQ(s.EnergyLeft(), c.energyLeft);
    EXPECT_DOUBLE_EQ(s.PowerLimit(), c.powerLimit);
    EXPECT_DOUBLE_EQ(s.UnbufferedPowerLimit(), c.unbufferedLimit);
    EXPECT_EQ(s.EnergyLimitExceeded(), c.energyExceeded);
    EXPECT_EQ(s.PowerLimitExceeded(), c.powerExceeded);
    EXPECT_EQ(s.UnbufferedPowerLimitExceeded(), c.unbufferedExceeded);
    // Within a nanosecond: the truncation of the product has a test of its own.
    EXPECT_NEAR(static_cast<double>(s.TimeLeft().count()), static_cast<double>(c.timeLeft.count()),
                1);
  }
}

TEST(EnergyStatus, HourRemainderAndMinuteFollowTheUtcHour) {
  struct Case {
    Time now;
    double hours;
    int minute;
  };
  const Zone halfHour = Zone::Fixed(5 * 3600 + 1800);  // local clock reads 17:55 at 12:25 UTC
  const Case cases[] = {
      {At(12, 0), 1, 0},
      {At(12, 59, 30), 1.0 / 120, 59},
      {At(12, 30), 0.5, 30},
      {At(12, 25).In(halfHour), 35.0 / 60, 25},
      {At(12, 54, 59), 301.0 / 3600, 54},
      {At(12, 55), 5.0 / 60, 55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now.FormatRFC3339Nano());
    EnergyStatus s;
    s.Time = c.now;
    EXPECT_DOUBLE_EQ(s.hourRemainder(), c.hours);
    EXPECT_EQ(s.minuteOfHour(), c.minute);
  }
}

TEST(EnergyStatus, TimeLeftTruncatesToTheNanosecond) {
  EnergyStatus s;
  s.Time = At(12, 30);
  s.EnergyLimit = 15;
  s.SafetyBuffer = 0.05;
  s.Energy = 10;
  s.Power = 30000;  // 8500 / 30000 × 0.5 h = 510 s exactly in reals, a hair less in doubles
  const double ns = 8500.0 / 30000 * 0.5 * 3.6e12;
  EXPECT_EQ(s.TimeLeft().count(), static_cast<std::int64_t>(ns));
  EXPECT_NEAR(static_cast<double>(s.TimeLeft().count()), 510e9, 1);
}

TEST(EnergyStatus, BaselinesLeaveOutTheChargers) {
  // The charger draws 5 kW until 12:27 and 2 kW after it.
  const Series charger({{At(12, 0), 5000}, {At(12, 27), 2000}, {At(12, 30), 2000}});
  const EnergyStatus s = StatusAt(At(12, 30), TenKWhByHalfPast(), 17000, {charger});
  EXPECT_DOUBLE_EQ(s.PowerBaseline5, 20000 - (2 * 5000 + 3 * 2000) / 5.0);
  EXPECT_DOUBLE_EQ(s.PowerBaseline10, 20000 - (7 * 5000 + 3 * 2000) / 10.0);
  EXPECT_DOUBLE_EQ(s.PowerBaseline15, 20000 - (12 * 5000 + 3 * 2000) / 15.0);
  EXPECT_DOUBLE_EQ(s.PowerBaseline30, 20000 - (27 * 5000 + 3 * 2000) / 30.0);
  EXPECT_DOUBLE_EQ(s.PowerBaseline60, 20000 - (57 * 5000 + 3 * 2000) / 60.0);
}

// A house that exports gives nothing back to the hour's limit: the energy counts the import
// alone, while the power and the baselines keep the net flow as read.
TEST(EnergyStatus, AnExportingStretchAddsNoEnergyAndTakesNoneOff) {
  // 20 kW from 12:00, an export of 3 kW from 12:15, 20 kW again from 12:30.
  const Series main({{At(12, 0), 20000}, {At(12, 15), -3000}, {At(12, 30), 20000}});
  const EnergyStatus s = StatusAt(At(12, 30), main, -3000);
  EXPECT_DOUBLE_EQ(s.Energy, 5);
  EXPECT_EQ(s.Power, -3000);
  EXPECT_DOUBLE_EQ(s.PowerBaseline15, -3000);
  EXPECT_FALSE(s.PowerLimitExceeded());
}

TEST(EnergyStatus, OldChargerReadingsCountOnlyAlone) {
  struct Case {
    const char* name;
    Series charger;
    double baseline;
  };
  const Case cases[] = {
      {"two old points are dropped", Series({{At(10, 0), 5000}, {At(10, 10), 5000}}), 20000},
      {"one old point is kept", Series({{At(10, 0), 5000}}), 15000},
      {"no point at all", Series(), 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EnergyStatus s = StatusAt(At(12, 30), TenKWhByHalfPast(), 17000, {c.charger});
    EXPECT_DOUBLE_EQ(s.PowerBaseline15, c.baseline);
  }
}

// Started at 12:30 after 6 kWh kept at 12:20 with a reading of 12 kW: the readings before the
// start are gone, and the first after it must not stand for the half hour before it.
TEST(EnergyStatus, AStartWithinTheHourGoesOnFromTheKeptEnergy) {
  const HourEnergy kept{At(12, 20), 6, 12000};
  const base::FakeClock clock(At(12, 40));
  struct Case {
    const char* name;
    Series main;
    std::optional<HourEnergy> kept;
    double energy;
  };
  const Case cases[] = {
      // The kept reading stands until 12:30; 3 kW from 12:30 to 12:40.
      {"readings after the kept one", Series({{At(12, 30), 3000}, {At(12, 40), 3000}}), kept,
       6 + 2 + 0.5},
      {"no reading yet", Series(), kept, 6},
      // Without it the 3 kW of 12:30 stood for the whole half hour before.
      {"nothing kept", Series({{At(12, 30), 3000}, {At(12, 40), 3000}}), std::nullopt, 2},
      // The kept energy goes on from the readings after it, also those the last start saw.
      {"readings after the start and the kept one",
       Series({{At(12, 10), 9000}, {At(12, 30), 3000}, {At(12, 40), 3000}}), kept, 6 + 2 + 0.5},
      // A series that reaches back to the hour's start has the hour itself.
      {"readings from the hour's start",
       Series({{At(12, 0), 1000}, {At(12, 30), 3000}, {At(12, 40), 3000}}), kept, 0.5 + 0.5},
      {"kept in the hour before", Series({{At(12, 30), 3000}, {At(12, 40), 3000}}),
       HourEnergy{At(11, 50), 4, 12000}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EnergyStatus s =
        newStatus(c.main, 3000, 15, 0.05, EstimationStrategyPrevious, {}, clock, c.kept);
    EXPECT_NEAR(s.Energy, c.energy, 1e-9);
  }
}

// The kept reading is the series' last one until the next comes: the hour's energy then stands at
// the kept energy, not a rounding below it, whatever the reading's time and power.
TEST(EnergyStatus, TheKeptEnergyIsNeverLowered) {
  const base::FakeClock clock(At(12, 59));
  for (int ms = 1; ms < 3600000; ms += 7919) {
    const base::Time at = At(12, 0).Add(std::chrono::milliseconds(ms));
    for (const double power : {3000.0, 1234.5, 11040.0}) {
      const HourEnergy kept{at, 0.1 + ms / 3.6e6, power};
      const EnergyStatus s = newStatus(Series({{at, power}}), power, 15, 0.05,
                                       EstimationStrategyPrevious, {}, clock, kept);
      ASSERT_GE(s.Energy, kept.Energy) << ms << " ms, " << power << " W";
    }
  }
}

TEST(EnergyStatus, ReportInKeyOrder) {
  const EnergyStatus s = StatusAt(At(12, 30), TenKWhByHalfPast(), 17000);
  auto text = base::json::Write(s.Report());
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text,
            R"({"time":"2024-03-05T12:30:00Z","safety_buffer":0.05,"energy_limit":15,)"
            R"("energy":10,"energy_left":5,"power":17000,"power_limit":8500,)"
            R"("energy_limit_exceeded":false,"power_limit_exceeded":true,)"
            R"("unbuffered_power_limit":10000,"unbuffered_power_limit_exceeded":true,)"
            R"("time_left":"15m0s","power_baseline_5":20000,"power_baseline_10":20000,)"
            R"("power_baseline_15":20000,"power_baseline_30":20000,"power_baseline_60":20000})");

  struct Case {
    double power;
    const char* timeLeft;
  };
  for (auto [power, timeLeft] : {Case{8500, "0s"}, Case{34000, "7m30s"}}) {
    SCOPED_TRACE(power);
    auto r = StatusAt(At(12, 30), TenKWhByHalfPast(), power).Report();
    EXPECT_EQ(base::FormatDuration(r.TimeLeft), timeLeft);
    auto json = base::json::Write(r);
    ASSERT_TRUE(json);
    EXPECT_NE(json->find(std::string(R"("time_left":")") + timeLeft + "\""), std::string::npos);
  }
}

}  // namespace
}  // namespace loadwarden::maxguard
