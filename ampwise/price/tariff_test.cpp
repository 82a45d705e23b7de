/*
 * Pins how energy tariffs are written to and read from JSON, matched against a period's start,
 * priced, compared and rescaled. The JSON tests go through text and back, with the end of validity
 * in its several forms. The matching tests start from a rule that EveryDay leaves unrestricted
 * except by hours, then narrow one field so that a failure points at that field. The fee tests
 * build tariffs from such rules and let list order decide which price comes out. The tests share
 * no state but the Oslo zone, which does not change once loaded, so they can run in any order.
 */
#include "ampwise/price/tariff.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ampwise::price {
namespace {

TEST(EnergyTariff, WritesEveryKeyAndReadsItBack) {
  EnergyTariff open{.ValidFrom = base::Time::Date(2024, 1, 1, 0, 0, 0, 0, base::Zone::UTC()),
                    .ValidTo = std::nullopt,
                    .Rules = {{.HourFrom = 6,
                               .HourTo = 22,
                               .Days = {1, 2},
                               .Months = {},
                               .HolidaysMode = HolidaysModeExclude,
                               .Price = 45,
                               .Scale = 100}}};
  auto text = base::json::Write(open);
  ASSERT_TRUE(text);
  // The text is compared whole, so the order of the keys is fixed too. An absent ValidTo is
  // written as the zero time, and empty Months as an empty list, not left out.
  EXPECT_EQ(*text,
            R"({"valid_from":"2024-01-01T00:00:00Z","valid_to":"0001-01-01T00:00:00Z",)"
            R"("rules":[{"hour_from":6,)"
            R"("hour_to":22,"days":[1,2],"months":[],"holidays_mode":1,"price":45,"scale":100}]})");
  auto back = base::json::Read<EnergyTariff>(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, open);

  // The open tariff alone would also pass if reading dropped valid_to, since the result would
  // still be without an end. A real end shows that the key is read.
  EnergyTariff closed = open;
  closed.ValidTo = base::Time::Date(2025, 1, 1, 0, 0, 0, 0, base::Zone::UTC());
  auto closedBack = base::json::Read<EnergyTariff>(*base::json::Write(closed));
  ASSERT_TRUE(closedBack);
  EXPECT_EQ(closedBack->ValidTo, closed.ValidTo);
}

// A peer echoes an open end as null or as the zero time, or leaves it out: each is the open end,
// applies to every later period, and equals the others, also when built in code.
TEST(EnergyTariff, AnOpenEndInEveryFormIsOneOpenEnd) {
  // An empty argument leaves the key out altogether; any other text is pasted in as raw JSON, so
  // the caller supplies the quotes of a string.
  const auto read = [](std::string_view end) {
    auto t = base::json::Read<EnergyTariff>(
        std::string(R"({"valid_from": "2024-01-01T00:00:00Z", "rules": [])") +
        (end.empty() ? "" : std::string(R"(, "valid_to": )") + std::string(end)) + "}");
    EXPECT_TRUE(t) << t.error().Text();
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed read is reported
    // above and the case goes on with an empty tariff.
    return t.value_or(EnergyTariff{});
  };
  const base::Time from = base::Time::Date(2024, 1, 1, 0, 0, 0, 0, base::Zone::UTC());
  struct Case {
    std::string_view name;
    EnergyTariff tariff;
  };
  const std::vector<Case> cases = {
      {"null", read("null")},
      {"the zero time", read(R"("0001-01-01T00:00:00Z")")},
      {"left out", read("")},
      {"none in code", {.ValidFrom = from, .ValidTo = std::nullopt, .Rules = {}}},
      {"the zero time in code", {.ValidFrom = from, .ValidTo = base::Time{}, .Rules = {}}},
  };
  const base::Time later = base::Time::Date(2031, 6, 1, 12, 0, 0, 0, base::Zone::UTC());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(HasEnd(c.tariff));
    EXPECT_TRUE(ValidFor(c.tariff, later));
    // A failed write becomes the empty string and so fails the comparison instead of being
    // dereferenced.
    EXPECT_EQ(base::json::Write(c.tariff).value_or(""),
              R"({"valid_from":"2024-01-01T00:00:00Z","valid_to":"0001-01-01T00:00:00Z",)"
              R"("rules":[]})");
    // Compares all 25 ordered pairs, so equality is checked in both directions and of each form
    // with itself.
    for (const Case& other : cases) EXPECT_TRUE(Equal(c.tariff, other.tariff)) << other.name;
    // Guards against an Equal that ignores ValidTo, which would pass the loop above.
    EnergyTariff closed = c.tariff;
    closed.ValidTo = later;
    EXPECT_FALSE(Equal(c.tariff, closed));
    EXPECT_FALSE(Equal(closed, c.tariff));
  }
}

TEST(EnergyTariff, KeepsAnUnknownHolidaysModeAsStored) {
  auto rule = base::json::Read<EnergyTariffRule>(R"({"holidays_mode": 7})");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->HolidaysMode, 7);
}

}  // namespace
}  // namespace ampwise::price

namespace ampwise::price {
namespace {

TEST(EnergyTariff, ALaterDocumentReplacesATariffWhole) {
  // One holder goes through all three reads, so whatever a read fails to reset shows up in the
  // next checks.
  std::optional<EnergyTariff> held;
  ASSERT_TRUE(base::json::ReadInto(
      R"({"valid_from": "2024-01-01T00:00:00Z", "valid_to": "2025-01-01T00:00:00Z",
          "rules": [{"price": 1}]})",
      held));
  // Leaves out valid_to and rules on purpose: a reader that merged into the held tariff would keep
  // the 2025 end and the rule priced 1.
  ASSERT_TRUE(base::json::ReadInto(R"({"valid_from": "2024-06-01T00:00:00Z"})", held));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->ValidFrom, base::Time::Date(2024, 6, 1, 0, 0, 0, 0, base::Zone::UTC()));
  EXPECT_FALSE(held->ValidTo) << "no bound of the earlier tariff survives";
  EXPECT_TRUE(held->Rules.empty());
  ASSERT_TRUE(base::json::ReadInto("null", held));
  EXPECT_FALSE(held);
}

}  // namespace
}  // namespace ampwise::price

namespace ampwise::price {
namespace {

// The zone is loaded on the first call and kept for the whole run, so the returned reference stays
// valid.
const base::Zone& OsloZone() {
  static const base::Zone zone = *base::Zone::Load("Europe/Oslo");
  return zone;
}

base::Time At(int y, int mo, int d, int h) {
  return base::Time::Date(y, mo, d, h, 0, 0, 0, OsloZone());
}

// Lists all weekdays and months and takes holidays as well, so only the hours restrict the rule.
// With equal bounds, as in EveryDay(0, 0), it matches at any time.
EnergyTariffRule EveryDay(std::int32_t from, std::int32_t to) {
  return {.HourFrom = from,
          .HourTo = to,
          .Days = {0, 1, 2, 3, 4, 5, 6},
          .Months = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
          .HolidaysMode = HolidaysModeAll,
          .Price = 1,
          .Scale = 100};
}

TEST(EnergyTariffRule, HoursAreHalfOpenAndWrapOverMidnight) {
  struct Case {
    std::int32_t from, to;
    std::vector<int> hours;
  };
  std::vector<int> all(24);
  for (int h = 0; h < 24; ++h) all[h] = h;
  std::vector<int> day;
  for (int h = 6; h < 22; ++h) day.push_back(h);
  // 22-6 covers 8 hours across midnight and 6-22 the other 16, so the two split the day without
  // overlap. Equal bounds mean the whole day, not an empty range, and not just for 0-0.
  for (const auto& c : {Case{22, 6, {22, 23, 0, 1, 2, 3, 4, 5}}, Case{6, 22, day}, Case{0, 0, all},
                        Case{5, 5, all}}) {
    SCOPED_TRACE(::testing::Message() << c.from << "-" << c.to);
    for (int h = 0; h < 24; ++h) {
      const bool want = std::find(c.hours.begin(), c.hours.end(), h) != c.hours.end();
      EXPECT_EQ(ValidFor(EveryDay(c.from, c.to), At(2024, 1, 10, h), {}), want) << "hour " << h;
    }
  }
}

TEST(EnergyTariffRule, ReadsWeekdayAndMonthInThePeriodsZone) {
  EnergyTariffRule weekend = EveryDay(0, 0);
  weekend.Days = {0, 6};
  // Monday 00:30 in Oslo is still Sunday in UTC: the zone of the period's start decides.
  const base::Time monday = base::Time::Date(2024, 1, 8, 0, 30, 0, 0, OsloZone());
  // 00:30 in Oslo on 8 January is 23:30 UTC on Sunday the 7th. Both calls pass the same instant;
  // only the zone it carries changes the weekday, here from 1 to 0.
  EXPECT_FALSE(ValidFor(weekend, monday, {}));
  EXPECT_TRUE(ValidFor(weekend, monday.UTC(), {}));

  // An empty list matches nothing; it does not stand for "no restriction".
  EnergyTariffRule none = EveryDay(0, 0);
  none.Days.clear();
  EXPECT_FALSE(ValidFor(none, monday, {})) << "no days: never";
  none = EveryDay(0, 0);
  none.Months.clear();
  EXPECT_FALSE(ValidFor(none, monday, {})) << "no months: never";
}

TEST(EnergyTariffRule, HolidaysByMonthAndDayOverTwoYears) {
  // 25 December of a leap year is day 360; in 2025 day 360 is 26 December, which must stay an
  // ordinary day.
  const std::vector<base::Time> holidays = {base::Time::Date(2024, 12, 25, 0, 0, 0, 0, OsloZone())};
  struct Case {
    HolidaysMode mode;
    bool on_holiday, on_ordinary_day;
  };
  // The unknown mode 7, which reading keeps as stored, matches as HolidaysModeOnly does.
  for (auto c : {Case{HolidaysModeAll, true, true}, Case{HolidaysModeExclude, false, true},
                 Case{HolidaysModeOnly, true, false}, Case{7, true, false}}) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode);
    EnergyTariffRule rule = EveryDay(0, 0);
    rule.HolidaysMode = c.mode;
    // The list holds only the 2024 date, so the 2025 round passes only if the year is ignored. The
    // days on both sides of the holiday must stay ordinary.
    for (int year : {2024, 2025}) {
      SCOPED_TRACE(year);
      EXPECT_EQ(ValidFor(rule, At(year, 12, 25, 12), holidays), c.on_holiday);
      EXPECT_EQ(ValidFor(rule, At(year, 12, 26, 12), holidays), c.on_ordinary_day);
      EXPECT_EQ(ValidFor(rule, At(year, 12, 24, 12), holidays), c.on_ordinary_day);
    }
  }
  // A holiday sent as local midnight is 16 May in UTC; its date is read in the period's zone.
  const std::vector<base::Time> may17 = {*base::Time::ParseRFC3339("2025-05-17T00:00:00+02:00")};
  EnergyTariffRule only = EveryDay(0, 0);
  only.HolidaysMode = HolidaysModeOnly;
  // Taking the holiday's date in UTC would swap these two results: the 16th would match and the
  // 17th would not.
  EXPECT_TRUE(ValidFor(only, At(2025, 5, 17, 8), may17));
  EXPECT_FALSE(ValidFor(only, At(2025, 5, 16, 8), may17));
}

TEST(EnergyTariffs, TheFirstValidTariffAndItsFirstMatchingRuleGiveTheFee) {
  const base::Time jan10 = At(2024, 1, 10, 0);
  EnergyTariffRule night = EveryDay(22, 6);
  night.Price = 20;
  EnergyTariffRule day = EveryDay(6, 22);
  day.Price = 45;
  // Stands first in the tariff but fails, as no holidays are passed below. Its price of 99 would
  // show in the fee if a failing rule were not skipped.
  EnergyTariffRule onlyHolidays = EveryDay(0, 0);
  onlyHolidays.HolidaysMode = HolidaysModeOnly;
  onlyHolidays.Price = 99;
  const EnergyTariff current{
      .ValidFrom = jan10, .ValidTo = At(2024, 2, 1, 0), .Rules = {onlyHolidays, night, day}};
  EnergyTariffRule fallback = EveryDay(0, 0);
  fallback.Price = 7;
  // Has no end and overlaps the first tariff, so it is reached only where the first is not valid.
  const EnergyTariff later{.ValidFrom = At(2024, 1, 1, 0), .ValidTo = {}, .Rules = {fallback}};
  const EnergyTariffs tariffs = {current, later};

  struct Case {
    base::Time t;
    Money fee;
  };
  // Both bounds of a tariff are exclusive: at either one the fee comes from the fallback, 7 at
  // scale 100, which is 70 at scale 1000. Likewise 20 becomes 200 and 45 becomes 450.
  for (auto c : {
           Case{jan10, 70},                 // at ValidFrom: outside the first tariff
           Case{At(2024, 1, 10, 1), 200},   // second rule, at scale 1000
           Case{At(2024, 1, 10, 12), 450},  // third rule
           Case{At(2024, 2, 1, 0), 70},     // at ValidTo: outside again
       }) {
    SCOPED_TRACE(c.t.FormatRFC3339());
    EXPECT_EQ(Calculate(tariffs, c.t, {}, 1000), c.fee);
  }
  // A valid tariff whose rules all fail gives 0; a later matching tariff is not consulted.
  EnergyTariff weekdays = current;
  weekdays.Rules = {EveryDay(0, 0)};
  weekdays.Rules[0].Months.clear();
  // The instant lies inside both tariffs, so going on to the second one would give 7.
  EXPECT_EQ(Calculate(EnergyTariffs{weekdays, later}, At(2024, 1, 15, 12), {}, 100), 0);
  EXPECT_EQ(Calculate(EnergyTariffs{}, At(2024, 1, 15, 12), {}, 100), 0);
}

TEST(EnergyTariffs, EqualityIgnoresOrderButNotMultiplicity) {
  EnergyTariffRule a = EveryDay(6, 22);
  a.Days = {1, 2};
  EnergyTariffRule a2 = a;
  a2.Days = {2, 1};
  EnergyTariffRule b = EveryDay(22, 6);
  const EnergyTariff t1{.ValidFrom = At(2024, 1, 1, 0), .ValidTo = {}, .Rules = {a, b}};
  const EnergyTariff t1reordered{
      .ValidFrom = At(2024, 1, 1, 0).UTC(), .ValidTo = {}, .Rules = {b, a2}};
  const EnergyTariff t2{.ValidFrom = At(2024, 6, 1, 0), .ValidTo = At(2025, 1, 1, 0), .Rules = {a}};

  EXPECT_TRUE(Equal(a, a2));
  EXPECT_TRUE(Equal(t1, t1reordered)) << "same instant in another zone, rules in another order";
  EXPECT_TRUE(Equal(EnergyTariffs{t1, t2}, EnergyTariffs{t2, t1reordered}));
  // Both lists have two entries and each entry on the right occurs on the left, so a check of size
  // and one-way containment would wrongly pass.
  EXPECT_FALSE(Equal(EnergyTariffs{t1, t2}, EnergyTariffs{t1, t1}));

  EnergyTariff openEnd = t2;
  openEnd.ValidTo.reset();
  EXPECT_FALSE(Equal(t2, openEnd));

  // Repeated days must not make two different rules equal, whichever side holds the repeat.
  EnergyTariffRule repeated = a;
  // Same length as {1, 2}, and each of its days occurs there; the days have to be matched by
  // count.
  repeated.Days = {1, 1};
  EXPECT_FALSE(Equal(a, repeated));
  EXPECT_FALSE(Equal(repeated, a));
  // Each function changes one field of a fresh copy, so a field left out of Equal fails its own
  // round. Days are covered above.
  for (auto change : std::initializer_list<void (*)(EnergyTariffRule&)>{
           [](EnergyTariffRule& r) { r.HourFrom = 7; },
           [](EnergyTariffRule& r) { r.HourTo = 21; },
           [](EnergyTariffRule& r) { r.HolidaysMode = HolidaysModeExclude; },
           [](EnergyTariffRule& r) { r.Price = 46; },
           [](EnergyTariffRule& r) { r.Scale = 1000; },
           [](EnergyTariffRule& r) { r.Months.pop_back(); },
       }) {
    EnergyTariffRule other = a;
    change(other);
    EXPECT_FALSE(Equal(a, other));
  }
}

TEST(UnifyScale, BringsRulesAndStepsToOneScale) {
  EnergyTariffs energy = {{.ValidFrom = {}, .ValidTo = {}, .Rules = {EveryDay(0, 0)}}};
  energy[0].Rules[0].Price = 45;
  CapacityTariffs capacity = {{.ValidFrom = {},
                               .ValidTo = {},
                               .MaxPeaks = 3,
                               .Steps = {{.KWHFrom = 0, .KWHTo = 2, .Price = 5, .Scale = 1000}}}};
  // The two calls go in opposite directions. Up, 45 at scale 100 becomes exactly 450 at 1000.
  // Down, 5 at scale 1000 is 0.5 at 100 and must round to 1, where plain integer division would
  // give 0. The scale is rewritten with the price, so the pair keeps its meaning.
  UnifyScale(energy, 1000);
  UnifyScale(capacity, 100);
  EXPECT_EQ(energy[0].Rules[0].Price, 450);
  EXPECT_EQ(energy[0].Rules[0].Scale, 1000);
  EXPECT_EQ(capacity[0].Steps[0].Price, 1);
  EXPECT_EQ(capacity[0].Steps[0].Scale, 100);
}

}  // namespace
}  // namespace ampwise::price
