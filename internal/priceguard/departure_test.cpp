/*
 * Checks which hours a departure picks, and how optimization reasons and periods are written out.
 * The departure tests build hourly periods, apply a departure to them and compare a string with
 * one letter per period, so a whole night can be read at a glance. The last two tests stand apart
 * from the departure and cover the span context of each reason and the JSON form of a period.
 */
#include "internal/priceguard/departure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace loadwarden::priceguard {
namespace {

using base::Time;
using base::Zone;
using std::chrono::hours;
using std::chrono::minutes;

const Time kEvening = Time::Date(2024, 3, 5, 22, 0, 0, 0, Zone::UTC());
const Time kDeparture = Time::Date(2024, 3, 6, 7, 0, 0, 0, Zone::UTC());

// Hourly periods from `first` with the given prices, as the category's schedule leaves them.
OptimizationSchedule HourlyPeriods(const Time& first, const std::vector<std::int64_t>& prices) {
  OptimizationSchedule periods;
  for (std::size_t i = 0; i < prices.size(); ++i) {
    // Each period starts where the one before it ends, so prices given from 22:00 put the tenth
    // one at 07:00, the departure.
    Time from = first.Add(hours(i));
    periods.push_back({.From = from,
                       .To = from.Add(hours(1)),
                       .Category = "car_charging",
                       .Percentile = 60,
                       .Price = prices[i],
                       .Mode = OptimizationModeOptimized,
                       .Active = false,
                       .Reason = OptimizationReasonHighPrice});
  }
  return periods;
}

// One letter per period in start order: A chosen for the departure, x passed over by it, . as
// the category's schedule left it.
std::string Marks(const OptimizationSchedule& periods) {
  std::string out;
  for (const auto& p : periods) {
    if (p.Reason != OptimizationReasonDeparture) {
      out += '.';
      continue;
    }
    // Checked for passed-over periods too, since both kinds get the departure time. The
    // expectation is not fatal, so the string is still completed for the caller to compare.
    EXPECT_EQ(p.ContextTime, kDeparture);
    out += p.Active ? 'A' : 'x';
  }
  return out;
}

// In the first case the session starts at 22:15, so the 22:00 hour at price 1 is active but not
// counted, and 00:00, 02:00 and 04:00 at prices 2, 3 and 4 make up the three guaranteed hours. In
// the last case the session starts at 05:30, only 06:00 can be secured before the departure, and
// 07:00 and 08:00 supply the other two.
TEST(DepartureApply, ChargesTheCheapestHoursBeforeTheDeparture) {
  struct Case {
    const char* name;
    Time start;
    Time first;  // start of the first period
    std::vector<std::int64_t> prices;
    const char* marks;
  };
  const DepartureSchedule departure{
      .DeviceID = 12, .GuaranteedHours = 3, .DepartureTime = kDeparture};
  for (const auto& c : std::vector<Case>{
           // 22 23 00 01 02 03 04 05 06 | 07 08
           {"the running hour among the cheapest is charged without counting",
            kEvening.Add(minutes(15)),
            kEvening,
            {1, 9, 2, 9, 3, 9, 4, 9, 9, 1, 1},
            "AxAxAxAxx.."},
           {"the running hour not among the cheapest",
            kEvening.Add(minutes(15)),
            kEvening,
            {9, 9, 2, 9, 3, 9, 4, 9, 9, 1, 1},
            "xxAxAxAxx.."},
           {"a period starting at the session start is no candidate",
            kEvening,
            kEvening,
            {1, 9, 2, 9, 3, 9, 4, 9, 9, 1, 1},
            ".xAxAxAxx.."},
           {"equal prices go earliest first",
            kEvening.Add(minutes(15)),
            kEvening,
            {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5},
            "AAAAxxxxx.."},
           {"hours before the start stay as they were",
            kEvening.Add(hours(3)),
            kEvening,
            {1, 1, 1, 9, 9, 9, 9, 1, 1, 1, 1},
            "....AxxAA.."},
           // 06 | 07 08 09 10
           {"missing hours come after the departure whatever their price",
            kDeparture.Add(minutes(-50)),
            kDeparture.Add(hours(-1)),
            {1, 9, 8, 7, 1},
            "AAAA."},
           {"too few hours before the departure",
            kEvening.Add(hours(7)).Add(minutes(30)),
            kEvening,
            {9, 9, 9, 9, 9, 9, 9, 9, 1, 9, 9},
            ".......AAAA"},
       }) {
    // Names the failing case, also for a failure raised inside Marks.
    SCOPED_TRACE(c.name);
    OptimizationSchedule periods = HourlyPeriods(c.first, c.prices);
    departure.apply(c.start, periods);
    EXPECT_EQ(Marks(periods), c.marks);
  }
}

TEST(DepartureApply, SortsThePeriodsAndLeavesTheOthersUntouched) {
  const DepartureSchedule departure{
      .DeviceID = 12, .GuaranteedHours = 1, .DepartureTime = kDeparture};
  OptimizationSchedule sorted = HourlyPeriods(kEvening, {4, 3, 2, 1, 5, 6, 7, 8, 9, 1, 1});
  // Reversed, so that apply has to sort; the periods of the test above are already in order and
  // skip that step.
  OptimizationSchedule periods(sorted.rbegin(), sorted.rend());
  departure.apply(kEvening.Add(minutes(15)), periods);
  ASSERT_EQ(periods.size(), sorted.size());
  for (std::size_t i = 0; i < periods.size(); ++i) EXPECT_EQ(periods[i].From, sorted[i].From);
  // The session start lies in the 22:00 hour at price 4. The 01:00 hour at price 1 meets the
  // single guaranteed hour, so the equally cheap hours after the departure are not needed.
  EXPECT_EQ(Marks(periods), "xxxAxxxxx..");
  // A period beyond the departure keeps every value the category gave it.
  EXPECT_EQ(periods[9], sorted[9]);

  OptimizationSchedule none;
  // With no periods nothing can be secured, and the unmet guarantee passes without an error.
  departure.apply(kEvening, none);
  EXPECT_TRUE(none.empty());
}

TEST(OptimizationReason, SpanContext) {
  EXPECT_EQ(SpanContext(OptimizationReasonLowPrice), "low_price");
  EXPECT_EQ(SpanContext(OptimizationReasonHighPrice), "high_price");
  EXPECT_EQ(SpanContext(OptimizationReasonDeparture), "departure");
  // The one reason here whose context differs from its own name. The two checks below show that an
  // unknown or empty reason gives an empty context.
  EXPECT_EQ(SpanContext(OptimizationReasonMissingPriceData), "fallback");
  EXPECT_EQ(SpanContext("surplus"), "");
  EXPECT_EQ(SpanContext(""), "");
}

// Percentile, price and context time are not set here, and the expected text shows them written
// with their zero values instead of being left out.
TEST(OptimizedPeriod, WritesEveryKey) {
  OptimizationSchedule periods{{.From = kEvening,
                                .To = kEvening.Add(hours(1)),
                                .Category = "water_heating",
                                .Mode = OptimizationModeUnoptimized,
                                .Active = true,
                                .Reason = OptimizationReasonMissingPriceData}};
  EXPECT_EQ(
      base::json::Write(periods),
      R"([{"from":"2024-03-05T22:00:00Z","to":"2024-03-05T23:00:00Z",)"
      R"("category":"water_heating","percentile":0,"price":0,"mode":"unoptimized",)"
      R"("active":true,"reason":"missing_price_data","context_time":"0001-01-01T00:00:00Z"}])");
}

}  // namespace
}  // namespace loadwarden::priceguard
