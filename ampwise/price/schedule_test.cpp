/*
 * Checks the schedule calculations and their JSON form against worked examples, with Oslo as the
 * local zone because its change days last 23 and 25 hours. The tests build schedules from hourly
 * periods whose spot price equals their total, so without VAT or a tariff the expected ranks and
 * averages can be read straight from the values. Schedules built this way carry no class until
 * they pass through Normalize, which is why some tests normalise first and others use the raw
 * list. Larger results are compared as JSON text, which pins key order and omission rules along
 * with the values.
 */
#include "ampwise/price/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

namespace ampwise::price {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The zone is loaded on the first call and the same object is handed out by reference afterwards.
const base::Zone& Oslo() {
  static const base::Zone zone = *base::Zone::Load("Europe/Oslo");
  return zone;
}

// Whole hours in Oslo time, midnight by default. The result carries the zone, so the day functions
// cut it at Oslo midnights.
base::Time Local(int y, int mo, int d, int h = 0) {
  return base::Time::Date(y, mo, d, h, 0, 0, 0, Oslo());
}

// Hourly periods from `start`, one per value, the value as spot price and total.
Schedule Hourly(const base::Time& start, const std::vector<Money>& values) {
  // VatRate and the tariffs stay at their defaults, so Normalize computes a fee and VAT of 0 and
  // leaves Value equal to the spot price unless a test sets them.
  Schedule s{.DeliveryArea = "NO1",
             .Timezone = Oslo(),
             .Currency = "NOK",
             .Scale = 100,
             .EnergyUnit = "kWh"};
  base::Time from = start;
  for (Money v : values) {
    // One hour of elapsed time, not of wall-clock time: 25 periods from midnight on 27 October
    // 2024 fill exactly that local day, and 23 fill 31 March.
    const base::Time to = from.Add(hours(1));
    s.Prices.push_back({.From = from, .To = to, .Value = v, .SpotPrice = v});
    // Each period starts at the instant the previous one ends, so both contain the boundary and
    // PriceAt has to choose between them.
    from = to;
  }
  return s;
}

// With n distinct consecutive values, exactly v - first of them are cheaper than v, which makes
// expected percentiles easy to work out.
std::vector<Money> Iota(int n, Money first = 0) {
  std::vector<Money> v(n);
  for (int i = 0; i < n; ++i) v[i] = first + i;
  return v;
}

std::string Json(const auto& v) {
  // EXPECT rather than ASSERT, because an ASSERT can return only from a void function. The error
  // is read only when the check fails, and the empty string returned then also fails the caller's
  // comparison.
  auto text = base::json::Write(v);
  EXPECT_TRUE(text) << text.error().Text();
  return text ? *text : std::string();
}

TEST(PriceAt, CutsToTheSecondAndTheEarlierPeriodWinsTheBoundary) {
  const Schedule s = Hourly(Local(2024, 5, 6, 10), {1, 2});
  const base::Time boundary = Local(2024, 5, 6, 11);
  struct Case {
    base::Time t;
    Money value;
  };
  // 11:00:00.999 is cut to 11:00:00, which still lies in the first period since its end is
  // inclusive. The first period to win is the first in list order. 12:00:00 shows the same
  // inclusive end where no later period follows.
  for (auto c : {Case{boundary, 1}, Case{boundary.Add(milliseconds(999)), 1},
                 Case{boundary.Add(seconds(1)), 2}, Case{Local(2024, 5, 6, 10), 1},
                 Case{Local(2024, 5, 6, 12), 2}}) {
    SCOPED_TRACE(c.t.FormatRFC3339Nano());
    const Price* p = PriceAt(&s, c.t);
    // ASSERT ends the test here, before the null pointer would be dereferenced below.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Value, c.value);
    EXPECT_EQ(PriceReport(&s, c.t).Price, c.value);
  }
  // One second past the last inclusive end is the first whole second without a period.
  EXPECT_EQ(PriceAt(&s, Local(2024, 5, 6, 12).Add(seconds(1))), nullptr);
  EXPECT_EQ(PriceAt(nullptr, boundary), nullptr);
}

TEST(Percentile, DividesFirstAndCountsOnlyCheaperValues) {
  EXPECT_EQ(Percentile(7, Iota(25)), 29) << "7 ÷ 25 × 100 lies just above 28";
  // 12 ÷ 24 is exactly 0.5, so nothing is rounded up and the value stays on the "low" side of the
  // limit of 50.
  EXPECT_EQ(Percentile(12, Iota(24)), 50);
  EXPECT_EQ(Percentile(0, Iota(24)), 0);
  // The comparison is strict, so equal values and the value itself do not count: the dearest of 24
  // distinct values gets ceil(23 ÷ 24 × 100) = 96, not 100.
  EXPECT_EQ(Percentile(5, std::vector<Money>(24, 5)), 0);
  EXPECT_EQ(Percentile(-1, {-3, -2, -1, 0}), 50) << "signed comparison";
  EXPECT_EQ(Percentile(5, {}), 0);
}

TEST(Average, RoundsHalfAwayFromZeroAndSaturates) {
  constexpr Money kMax = std::numeric_limits<Money>::max();
  // Means of 1.5 and -1.5 become 2 and -2, so halves move away from zero on both sides.
  EXPECT_EQ(Average({1, 2}), 2);
  EXPECT_EQ(Average({-1, -2}), -2);
  EXPECT_EQ(Average({1, 1, 2}), 1);
  EXPECT_EQ(Average({}), 0);
  // The sum is held at 2^63 - 1, which becomes 2^63 as a double. Half of that is 2^62, one more
  // than the integer kMax / 2, so the strict comparison holds by exactly 1.
  EXPECT_GT(Average({kMax, kMax}), kMax / 2) << "a wrapped sum would be negative";
  EXPECT_LT(Average({std::numeric_limits<Money>::min(), -1}), 0);
}

TEST(PriceReport, RanksThePeriodWithinItsLocalDay) {
  // 24 distinct values: the 13 cheapest are low (percentiles 0 to 50).
  const Schedule distinct = Normalize(Hourly(Local(2024, 5, 6), Iota(24, 100)));
  // The value with 12 cheaper ones has percentile 50 and is the last low one. The next has 13 ÷
  // 24, which rounds up to 55 and is high, leaving 0 to 12 cheaper, or 13 low prices.
  EXPECT_EQ(std::count_if(distinct.Prices.begin(), distinct.Prices.end(),
                          [](const Price& p) { return p.Classification == kClassLow; }),
            13);
  const Report r = PriceReport(&distinct, Local(2024, 5, 6, 12).Add(seconds(90)));
  EXPECT_EQ(r.Price, 112);
  EXPECT_EQ(r.Percentile, 50);
  EXPECT_EQ(r.Average, 112) << "111.5 rounds up";
  EXPECT_EQ(r.Classification, kClassLow);
  EXPECT_EQ(PriceReport(&distinct, Local(2024, 5, 6, 13)).Classification, kClassLow)
      << "13:00:00 is still the 12 o'clock period";
  EXPECT_EQ(PriceReport(&distinct, Local(2024, 5, 6, 13).Add(seconds(1))).Classification,
            kClassHigh);
  // The whole text is fixed, including key order. A fee, VAT or rate of 0 is still written,
  // because those fields have no omit flag.
  EXPECT_EQ(Json(PriceReport(&distinct, Local(2024, 5, 6, 12).Add(seconds(1)))),
            R"({"price":112,"spot_price":112,"operator_fee":0,"vat":0,"vat_rate":0,)"
            R"("from":"2024-05-06T12:00:00+02:00","to":"2024-05-06T13:00:00+02:00",)"
            R"("currency":"NOK","scale":100,"energy_unit":"kWh","percentile":50,)"
            R"("average":112,"classification":"low"})");

  // 24 equal values: all low, and a percentile of 0 is left out.
  const Schedule equal = Normalize(Hourly(Local(2024, 5, 6), std::vector<Money>(24, 30)));
  for (const Price& p : equal.Prices) EXPECT_EQ(p.Classification, kClassLow);
  // Percentile has the omit flag, so a reader of the report must take a missing "percentile" as 0.
  EXPECT_EQ(Json(PriceReport(&equal, Local(2024, 5, 6, 3))).find("percentile"), std::string::npos);
}

TEST(PriceReport, APeriodOverMidnightBelongsToNoDay) {
  Schedule s = Hourly(Local(2024, 5, 6, 22), {10, 20});
  // The end now lies past midnight, so the period is left out of DayValues for 6 May and for 7
  // May, while PriceAt still finds it on both.
  s.Prices[1].To = s.Prices[1].To.Add(hours(1));  // 23:00 to 01:00
  const Report r = PriceReport(&s, Local(2024, 5, 6, 23).Add(seconds(30)));
  EXPECT_EQ(r.Price, 20);
  // The day's values are just {10}, without the period's own 20, so 1 ÷ 1 gives 100. This is how
  // the dearest price can reach 100 in a small day.
  EXPECT_EQ(r.Percentile, 100) << "ranked against 22:00 alone";
  EXPECT_EQ(r.Average, 10);
  EXPECT_EQ(r.Classification, kClassHigh);
  const Report next = PriceReport(&s, Local(2024, 5, 7, 0).Add(seconds(30)));
  EXPECT_EQ(next.Price, 20);
  // The day is taken from the instant asked for, not from the period's start. Its list of values
  // is empty, and a percentile of 0 then classifies as low.
  EXPECT_EQ(next.Percentile, 0) << "7 May holds no whole period";
  EXPECT_EQ(next.Average, 0);
  EXPECT_EQ(next.Classification, kClassLow);
}

TEST(PriceReport, WithoutAPeriodOnlyTheClassIsSet) {
  // Currency, energy unit, percentile and average vanish when empty, but "scale" has no omit flag
  // in a report and is written as 0. The unset times appear as the first instant of year 1.
  constexpr auto kGolden = R"({"price":0,"spot_price":0,"operator_fee":0,"vat":0,"vat_rate":0,)"
                           R"("from":"0001-01-01T00:00:00Z","to":"0001-01-01T00:00:00Z","scale":0,)"
                           R"("classification":"unknown"})";
  const Schedule s = Hourly(Local(2024, 5, 6), {1});
  EXPECT_EQ(Json(PriceReport(&s, Local(2024, 5, 7, 12))), kGolden);
  EXPECT_EQ(Json(PriceReport(nullptr, Local(2024, 5, 7, 12))), kGolden);
}

TEST(ValidFor, EveryConditionOnItsOwn) {
  EnergyTariffRule rule{.Days = {1}, .Months = {1}, .Price = 10, .Scale = 100};
  const EnergyTariffs manual = {{.ValidFrom = Local(2024, 1, 1), .ValidTo = {}, .Rules = {rule}}};
  // Differs from the manual tariff in ValidFrom alone, so a rejection shows that the validity
  // dates are compared as well as the rules.
  const EnergyTariffs other = {{.ValidFrom = Local(2023, 1, 1), .ValidTo = {}, .Rules = {rule}}};
  const base::Time t = Local(2024, 5, 6, 5);
  // The rate and tariffs are set after Normalize, so the prices do not reflect them. That does not
  // matter here: ValidFor compares the schedule's own fields and looks for a period, without
  // checking amounts.
  auto base_schedule = [&] {
    Schedule s = Normalize(Hourly(Local(2024, 5, 6), Iota(24)));
    s.VatRate = 25;
    s.EnergyTariffs = manual;
    return s;
  };
  const ScheduleParameters params{
      .DeliveryArea = "NO1", .Operator = "", .VATRate = 25, .EnergyTariffs = manual};
  struct Case {
    std::string_view name;
    // Each row edits fresh copies of the schedule, parameters and instant, starting from a
    // combination that is valid, so a false result comes from that row's change.
    std::function<void(Schedule&, ScheduleParameters&, base::Time&)> change;
    bool want;
  };
  const std::vector<Case> cases = {
      {"as stored", [](auto&, auto&, auto&) {}, true},
      {"no zone", [](Schedule& s, auto&, auto&) { s.Timezone.reset(); }, false},
      {"another area", [](auto&, ScheduleParameters& p, auto&) { p.DeliveryArea = "NO2"; }, false},
      {"another operator", [](auto&, ScheduleParameters& p, auto&) { p.Operator = "elvia"; },
       false},
      {"VAT 25.5", [](auto&, ScheduleParameters& p, auto&) { p.VATRate = 25.5; }, false},
      {"another manual tariff",
       [&](auto&, ScheduleParameters& p, auto&) { p.EnergyTariffs = other; }, false},
      {"an operator's tariffs are not compared",
       [&](Schedule& s, ScheduleParameters& p, auto&) {
         // The operator is set on both sides so that its own check passes and the differing
         // tariffs are what remains to be judged.
         s.Operator = p.Operator = "elvia";
         p.EnergyTariffs = other;
       },
       true},
      {"the manual tariff echoed with the zero time as its open end",
       [](Schedule& s, auto&, auto&) { s.EnergyTariffs[0].ValidTo = base::Time{}; }, true},
      {"no manual tariff: not compared",
       [](auto&, ScheduleParameters& p, auto&) { p.EnergyTariffs.clear(); }, true},
      {"no period in force", [](auto&, auto&, base::Time& at) { at = Local(2024, 5, 7, 1); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s = base_schedule();
    ScheduleParameters p = params;
    base::Time at = t;
    c.change(s, p, at);
    EXPECT_EQ(ValidFor(&s, at, p), c.want);
  }
  EXPECT_FALSE(ValidFor(nullptr, t, params));
}

TEST(NeedsUpdate, WhenInvalidOrDue) {
  ScheduleReport r;
  // Assigning through the base part fills in the schedule and leaves NextUpdate at the zero time,
  // which is before any instant used here.
  static_cast<Schedule&>(r) = Normalize(Hourly(Local(2024, 5, 6), Iota(24)));
  const ScheduleParameters p{.DeliveryArea = "NO1"};
  const base::Time t = Local(2024, 5, 6, 12);
  EXPECT_TRUE(NeedsUpdate(&r, t, p)) << "next_update not set";
  r.NextUpdate = t.Add(seconds(1));
  EXPECT_FALSE(NeedsUpdate(&r, t, p));
  r.NextUpdate = t;
  EXPECT_FALSE(NeedsUpdate(&r, t, p)) << "due only strictly after";
  EXPECT_TRUE(NeedsUpdate(&r, t.Add(seconds(1)), p));
  // A due time far ahead rules out the time condition, so the area mismatch alone makes the update
  // necessary.
  r.NextUpdate = Local(2025, 1, 1);
  EXPECT_TRUE(NeedsUpdate(&r, t, ScheduleParameters{.DeliveryArea = "NO2"}));
  // ValidFor answers false for an absent schedule, and the short circuit keeps NextUpdate from
  // being read through the null pointer.
  EXPECT_TRUE(NeedsUpdate(nullptr, t, p));
}

TEST(Split, LocalDaysAcrossDaylightSavingChanges) {
  struct Case {
    std::string_view name;
    base::Time day;
    std::size_t first_day_hours;
  };
  for (auto c : {Case{"winter time", Local(2024, 10, 27), 25},
                 Case{"summer time", Local(2024, 3, 31), 23}}) {
    SCOPED_TRACE(c.name);
    // The change day plus 24 hours gives 49 or 47 periods, which end exactly at the second local
    // midnight, so two full days are expected.
    Schedule s = Hourly(c.day, Iota(static_cast<int>(c.first_day_hours) + 24));
    // A holiday and a tariff give the pieces something to copy besides the prices, which the loop
    // over the pieces then checks.
    s.Holidays = {c.day};
    s.EnergyTariffs = {{.ValidFrom = c.day, .ValidTo = {}, .Rules = {{.Price = 3}}}};
    const Schedule normalized = Normalize(s);
    const Schedules pieces = Split(&normalized);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].Prices.size(), c.first_day_hours);
    EXPECT_EQ(pieces[1].Prices.size(), 24u);
    // AddDate moves by calendar days. Adding 24 hours to the start of the 25-hour day would land
    // at 23:00 on the same day.
    EXPECT_EQ(From(&pieces[1]), c.day.AddDate(0, 0, 1));
    EXPECT_EQ(To(&pieces[1]), c.day.AddDate(0, 0, 2));
    for (const Schedule& piece : pieces) {
      EXPECT_EQ(piece.Timezone->Name(), "Europe/Oslo");
      EXPECT_EQ(piece.Currency, "NOK");
      EXPECT_EQ(piece.Holidays.size(), 1u);
      EXPECT_TRUE(Equal(piece.EnergyTariffs, normalized.EnergyTariffs));
    }
    // The classes were worked out over the whole change day.
    EXPECT_EQ(PriceReport(&normalized, c.day.Add(hours(1)).Add(seconds(1))).Percentile,
              Percentile(1, Iota(static_cast<int>(c.first_day_hours))));

    auto combined = Combine(pieces);
    ASSERT_TRUE(combined);
    // Schedule has no equality operator, so the JSON texts are compared. They match because each
    // price starts in exactly one day and the pieces come in time order, so joining restores the
    // sorted list.
    EXPECT_EQ(Json(*combined), Json(normalized));
  }
}

// The store holds the times in the fixed offsets they were written with; read back, a change
// day must still rank as the 23 or 25 hours its zone gives it.
TEST(ScheduleJson, ReadBackAChangeDayRanksAsBeforeTheWrite) {
  struct Case {
    std::string_view name;
    base::Time day;
    int hours;
  };
  for (auto c : {Case{"winter time", Local(2024, 10, 27), 25},
                 Case{"summer time", Local(2024, 3, 31), 23}}) {
    SCOPED_TRACE(c.name);
    std::vector<Money> values = Iota(c.hours + 24);
    // Only the change day is reversed: with 25 hours its values run from 24 down to 0, while the
    // next day stays ascending from 25. A price ranked in the wrong day would get a different
    // percentile or average.
    std::reverse(values.begin(), values.begin() + c.hours);  // dearest first on the change day
    ScheduleReport r;
    static_cast<Schedule&>(r) = Hourly(c.day, values);
    r.Holidays = {c.day};
    const ScheduleReport written = Normalize(r);

    auto read = ReadScheduleReport(Json(written));
    ASSERT_TRUE(read) << read.error().Text();
    ASSERT_EQ(read->Prices.size(), written.Prices.size());
    EXPECT_EQ(read->Holidays[0].Location().Name(), "Europe/Oslo");
    for (std::size_t i = 0; i < written.Prices.size(); ++i) {
      const Price& p = read->Prices[i];
      SCOPED_TRACE(p.From.FormatRFC3339());
      // The zone itself matters, not just the instant: DayValues takes the day from the zone its
      // argument carries, and the report below is asked for an instant built from p.From. Left at
      // a fixed +02:00, 27 October would be cut after 24 hours and lose its last period.
      EXPECT_EQ(p.From.Location().Name(), "Europe/Oslo");
      EXPECT_EQ(p.To.Location().Name(), "Europe/Oslo");
      EXPECT_EQ(PriceReport(&*read, p.From.Add(seconds(1))),
                PriceReport(&written, written.Prices[i].From.Add(seconds(1))));
    }
  }
}

// Ranking a whole schedule at once gives each price the rank that its day's values, as the
// price-now report takes them one second into the period, give it: over days of 23, 24 and 25
// hours, out of order, with a period over midnight and one starting in the last second of a day.
TEST(RankWithinDays, AgreesWithThePriceReportOfEveryPeriod) {
  // 40 hours from 20:00 fill 4 hours of 26 October, all 25 of the 27th and 11 of the 28th.
  // Starting at -5 brings negative values into the ranking.
  Schedule s = Hourly(Local(2024, 10, 26, 20), Iota(40, -5));
  const Schedule spring = Hourly(Local(2024, 3, 30, 22), {9, 3, 7, 7, 1, 30});
  // Appended backwards and after the autumn prices, so the list is ordered neither between days
  // nor within them. The ranks must still come out in list order.
  s.Prices.insert(s.Prices.end(), spring.Prices.rbegin(), spring.Prices.rend());
  // Belongs to no day's values but is still ranked, against those of 28 October: 11 hourly ones
  // from 24 to 34 and the 2 added below. One of 12 is cheaper than 4, which gives ceil(8.33) = 9.
  s.Prices.push_back({.From = Local(2024, 10, 28, 23), .To = Local(2024, 10, 29, 1), .Value = 4});
  const base::Time lastSecond = Local(2024, 10, 29).Add(seconds(-1));
  // Ends exactly at midnight, so its value counts for 28 October. Its own rank is taken one second
  // after its start, already on the 29th, where no whole period lies: percentile 0 and average 0.
  s.Prices.push_back({.From = lastSecond, .To = lastSecond.Add(seconds(1)), .Value = 2});

  const std::vector<DayRank> ranks = RankWithinDays(s);
  ASSERT_EQ(ranks.size(), s.Prices.size());
  for (std::size_t i = 0; i < s.Prices.size(); ++i) {
    // The same one-second step as in RankWithinDays; without it the two sides could look at
    // different days for the period in the last second.
    const base::Time t = s.Prices[i].From.Add(seconds(1));
    SCOPED_TRACE(t.FormatRFC3339());
    const std::vector<Money> day = DayValues(s, t);
    EXPECT_EQ(ranks[i].Percentile, Percentile(s.Prices[i].Value, day));
    EXPECT_EQ(ranks[i].Average, Average(day));
  }
  EXPECT_TRUE(RankWithinDays(Schedule{}).empty());
}

TEST(Split, EmptyAbsentAndFarOffEnds) {
  const Schedule none = Hourly(Local(2024, 5, 6), {});
  EXPECT_TRUE(Split(&none).empty());
  EXPECT_TRUE(Split(nullptr).empty());
  EXPECT_FALSE(Combine({}));

  // A gap of days and an end centuries away: only the days holding a start give pieces, and the
  // split ends.
  Schedule s = Hourly(Local(2024, 5, 6, 23), {1, 2});
  // Split has to jump from 7 May straight to 20 May, and to stop after that piece because its end
  // is the schedule's end, instead of walking day by day to 2999.
  s.Prices.push_back({.From = Local(2024, 5, 20, 12), .To = Local(2999, 1, 1)});
  s = Normalize(s);
  const Schedules pieces = Split(&s);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].Prices.size(), 1u);
  EXPECT_EQ(pieces[1].Prices.size(), 1u);
  EXPECT_EQ(From(&pieces[2]), Local(2024, 5, 20, 12));
}

TEST(Combine, KeepsRepeatsAndTheFirstPiecesFields) {
  Schedule a = Hourly(Local(2024, 5, 6), {1, 2});
  // Repeats the second period of the first piece exactly, with the same start, end and amounts.
  Schedule b = Hourly(Local(2024, 5, 6, 1), {2});
  b.Currency = "SEK";
  auto combined = Combine({a, b});
  ASSERT_TRUE(combined);
  ASSERT_EQ(combined->Prices.size(), 3u);
  EXPECT_EQ(combined->Prices[1], combined->Prices[2]);
  EXPECT_EQ(combined->Currency, "NOK");
}

TEST(Normalize, FeesVatAndValues) {
  struct Case {
    Money spot, received_fee;
    std::optional<Money> tariff;  // rule price at scale 1000, brought to the schedule's 100
    Money fee, vat, value;
  };
  // First row: 370 at scale 1000 is 37 at scale 100, VAT is 25% of 137 = 34.25, rounded to 34, and
  // the total is 171. Second: 25% of -10 is -2.5, rounded away from zero to -3. Third: without a
  // tariff the received fee of 50 is replaced by 0, so VAT is taken on 100 alone.
  for (auto c : {Case{100, 0, 370, 37, 34, 171}, Case{-10, 0, std::nullopt, 0, -3, -13},
                 Case{100, 50, std::nullopt, 0, 25, 125}}) {
    SCOPED_TRACE(::testing::Message() << c.spot << " + " << c.fee);
    Schedule s = Hourly(Local(2024, 5, 6, 12), {0});
    s.Prices[0].SpotPrice = c.spot;
    s.Prices[0].OperatorFee = c.received_fee;
    s.VatRate = 25;
    if (c.tariff) {
      s.EnergyTariffs = {
          {.ValidFrom = Local(2024, 1, 1),
           .ValidTo = {},
           .Rules = {{.Days = {1}, .Months = {5}, .Price = *c.tariff, .Scale = 1000}}}};
    }
    const Schedule n = Normalize(s);
    EXPECT_EQ(n.Prices[0].OperatorFee, c.fee);
    EXPECT_EQ(n.Prices[0].VAT, c.vat);
    EXPECT_EQ(n.Prices[0].Value, c.value);
    if (c.tariff) {
      // Normalize rewrites the rules in the returned schedule too, so the rule's price ends up
      // equal to the fee taken from it.
      EXPECT_EQ(n.EnergyTariffs[0].Rules[0].Price, c.fee);
      EXPECT_EQ(n.EnergyTariffs[0].Rules[0].Scale, 100);
    }
  }

  // Amounts from outside may sit at the 64-bit bounds: the sums hold there.
  Schedule huge = Hourly(Local(2024, 5, 6), {0});
  huge.Prices[0].SpotPrice = std::numeric_limits<Money>::max();
  huge.EnergyTariffs = {{.ValidFrom = Local(2024, 1, 1),
                         .ValidTo = {},
                         .Rules = {{.Days = {1}, .Months = {5}, .Price = 5, .Scale = 100}}}};
  // Spot price plus fee already stops at the maximum. The VAT on it, 2^61, still fits by itself,
  // so the last addition must saturate as well.
  huge.VatRate = 25;
  EXPECT_EQ(Normalize(huge).Prices[0].Value, std::numeric_limits<Money>::max());
}

TEST(Normalize, SortsSetsTheZoneAndIsStable) {
  Schedule s = Hourly(Local(2024, 5, 6), Iota(24));
  // Reversed order and UTC times make the sort and the zone change both necessary, while Timezone
  // still names Oslo.
  std::reverse(s.Prices.begin(), s.Prices.end());
  for (Price& p : s.Prices) {
    p.From = p.From.UTC();
    p.To = p.To.UTC();
  }
  s.Holidays = {Local(2024, 5, 17).UTC()};
  s.VatRate = 25;
  s.EnergyTariffs = {{.ValidFrom = Local(2024, 1, 1),
                      .ValidTo = {},
                      .Rules = {{.HourFrom = 6,
                                 .HourTo = 22,
                                 .Days = {1},
                                 .Months = {5},
                                 .Price = 375,
                                 .Scale = 1000}}}};

  const Schedule once = Normalize(s);
  EXPECT_TRUE(std::is_sorted(once.Prices.begin(), once.Prices.end(),
                             [](const Price& a, const Price& b) { return a.From < b.From; }));
  EXPECT_EQ(once.Prices[0].From.FormatRFC3339(), "2024-05-06T00:00:00+02:00");
  EXPECT_EQ(once.Holidays[0].FormatRFC3339(), "2024-05-17T00:00:00+02:00");
  EXPECT_EQ(once.Prices[6].OperatorFee, 38) << "37.5 in the schedule's scale, 06:00 local";
  EXPECT_EQ(once.Prices[5].OperatorFee, 0);
  // A second pass changes nothing: the tariffs are already in the schedule's scale, so 38 is not
  // rounded again, and fee and VAT are replaced rather than added.
  EXPECT_EQ(Json(Normalize(once)), Json(once));

  ScheduleReport utc;
  static_cast<Schedule&>(utc) = s;
  utc.Timezone.reset();
  utc.NextUpdate = Local(2024, 5, 6, 13);
  const ScheduleReport inUtc = Normalize(utc);
  EXPECT_EQ(inUtc.Timezone->Name(), "UTC");
  // The instants are unchanged, but without a zone they are read as UTC, where the first period
  // starts on the evening of 5 May.
  EXPECT_EQ(inUtc.Prices[0].From.FormatRFC3339(), "2024-05-05T22:00:00Z");
  EXPECT_EQ(inUtc.Prices[6].OperatorFee, 0) << "04:00 UTC is before the rule's 06:00";
  // The report overload replaces just the schedule part, so the due time passes through untouched.
  EXPECT_EQ(inUtc.NextUpdate, utc.NextUpdate);
}

TEST(ScheduleJson, TimezoneLeadsAndEmptyFieldsAreLeftOut) {
  Schedule s = Hourly(Local(2024, 5, 6), {12});
  // Set by hand, since this schedule is written without being normalised.
  s.Prices[0].Classification = "low";
  EXPECT_EQ(Json(s),
            R"({"timezone":"Europe/Oslo","prices":[{"from":"2024-05-06T00:00:00+02:00",)"
            R"("to":"2024-05-06T01:00:00+02:00","value":12,"spot_price":12,"operator_fee":0,)"
            R"("vat":0,"classification":"low"}],"delivery_area":"NO1","currency":"NOK",)"
            R"("scale":100,"energy_unit":"kWh"})");

  ScheduleReport r;
  r.NextUpdate = Local(2024, 5, 6, 13);
  r.Operator = "elvia";
  r.VatRate = 25;
  r.Holidays = {Local(2024, 5, 17)};
  // A list with one element is not empty, so it is written even though the element has no dates
  // and no steps.
  r.CapacityTariffs = {{.ValidFrom = {}, .ValidTo = {}, .MaxPeaks = 3, .Steps = {}}};
  r.EnergyTariffs = {{.ValidFrom = {}, .ValidTo = {}, .Rules = {}}};
  const std::string text = Json(r);
  // Empty prices, area, currency and energy unit are written because they have no omit flag,
  // whereas the scale of 0 disappears.
  EXPECT_EQ(text,
            R"({"timezone":"","next_update":"2024-05-06T13:00:00+02:00","prices":[],)"
            R"("delivery_area":"","currency":"","energy_unit":"","vat_rate":25,)"
            R"("operator":"elvia","energy_tariffs":[{"valid_from":"0001-01-01T00:00:00Z",)"
            R"("valid_to":"0001-01-01T00:00:00Z","rules":[]}],"capacity_tariffs":[{"valid_from":)"
            R"("0001-01-01T00:00:00Z","valid_to":"0001-01-01T00:00:00Z","max_peaks":3,)"
            R"("steps":[]}],"holidays":["2024-05-17T00:00:00+02:00"]})");
  auto back = ReadScheduleReport(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_FALSE(back->Timezone);
  // With no zone to express them in, the times keep the +02:00 offset they were read with, so the
  // text comes back identical.
  EXPECT_EQ(Json(*back), text);
}

TEST(ScheduleJson, ReadsTheZoneByItsName) {
  struct Case {
    std::string_view json;
    std::optional<std::string_view> zone;  // none: no zone
  };
  // "TimeZone" matches no exact name and is found by the second, case-insensitive pass. An empty
  // name and a missing one both leave the schedule without a zone.
  for (auto c : {Case{R"({"timezone": "Europe/Oslo"})", "Europe/Oslo"},
                 Case{R"({"TimeZone": "UTC"})", "UTC"}, Case{R"({"timezone": ""})", std::nullopt},
                 Case{R"({"prices": []})", std::nullopt}}) {
    SCOPED_TRACE(c.json);
    auto s = ReadSchedule(c.json);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_EQ(s->Timezone.has_value(), c.zone.has_value());
    if (c.zone) {
      EXPECT_EQ(s->Timezone->Name(), *c.zone);
    }
  }
  // An already parsed value takes the template overload instead of the text one, and both end in
  // the same reader.
  auto oslo = ReadScheduleReport(nlohmann::json::parse(
      R"({"timezone":"Europe/Oslo","next_update":"2024-05-06T13:00:00+02:00"})"));
  ASSERT_TRUE(oslo) << oslo.error().Text();
  EXPECT_EQ(oslo->NextUpdate, Local(2024, 5, 6, 13));
}

TEST(ScheduleJson, ReadFailures) {
  auto unknown = ReadSchedule(R"({"prices": [], "timezone": "Mars/Olympus"})");
  ASSERT_FALSE(unknown);
  // There is no "json: " prefix, because the zone's error does not go through the wrapper used for
  // member errors.
  EXPECT_EQ(unknown.error().Text(),
            "schedule: cannot load timezone Mars/Olympus: unknown time zone Mars/Olympus");
  EXPECT_TRUE(unknown.error().Is(base::ErrorKind::kNotFound));
  auto report = ReadScheduleReport(nlohmann::json{{"timezone", "Nowhere"}});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().Text(),
            "schedule: cannot load timezone Nowhere: unknown time zone Nowhere");

  // The \n is a JSON escape, so the decoded name holds a real line break. Such a name is not
  // looked up at all; it is reported as not found, with the break shown as \x0a in both places.
  auto control = ReadSchedule(R"({"timezone": "Europe/Oslo\n2024 fake log line"})");
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().Text(),
            R"(schedule: cannot load timezone "Europe/Oslo\x0a2024 fake log line": )"
            R"(unknown time zone "Europe/Oslo\x0a2024 fake log line")");
  EXPECT_TRUE(control.error().Is(base::ErrorKind::kNotFound));

  EXPECT_FALSE(ReadSchedule(R"({"timezone": "UTC")"));
  auto wrongType = ReadSchedule(R"({"prices": {}})");
  ASSERT_FALSE(wrongType);
  // Only the prefix is compared: it names the failing member, and the rest is the JSON reader's
  // own wording.
  EXPECT_TRUE(wrongType.error().Text().starts_with("json: member \"prices\": "))
      << wrongType.error().Text();
  EXPECT_FALSE(ReadSchedule(R"([])"));
  EXPECT_FALSE(ReadSchedule(R"({"timezone": 5})"));
}

TEST(ScheduleRequestJson, KeyOrderAndOmitRules) {
  // The delivery area is the one request field without the omit flag, so it appears even when
  // empty.
  EXPECT_EQ(Json(ScheduleRequest{}), R"({"delivery_area":""})");
  EXPECT_EQ(
      Json(ScheduleRequest{.DeliveryArea = "NO1",
                           .Operator = "elvia",
                           .VATRate = 25,
                           .EnergyTariffs = {{.ValidFrom = {}, .ValidTo = {}, .Rules = {}}},
                           .Scale = 100}),
      R"({"delivery_area":"NO1","operator":"elvia","vat_rate":25,"energy_tariffs":)"
      R"([{"valid_from":"0001-01-01T00:00:00Z","valid_to":"0001-01-01T00:00:00Z","rules":[]}],)"
      R"("scale":100})");
}

}  // namespace
}  // namespace ampwise::price
