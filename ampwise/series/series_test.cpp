/*
 * Checks how the series types order, trim, look up and integrate readings, using readings from a
 * single fixed day. At turns a clock time into an instant, Of builds a series from such readings
 * in the order listed, and Times strips a series down to its times for comparison. The table tests
 * loop over named cases, with SCOPED_TRACE putting the case's name into a failure message.
 * Expected energies and baselines come from cutting the hour, or the period ending at noon, into
 * segments between readings and weighting each by its length.
 */
#include "ampwise/series/series.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace ampwise::series {
namespace {

using namespace std::chrono_literals;
using base::Time;
using base::Zone;

// The hour and minute are read as UTC and only then moved into `zone`, so At(10, 10) and At(10,
// 10, Zone::Fixed(3600)) are the same instant shown differently.
Time At(int hour, int min, const Zone& zone = Zone::UTC()) {
  return Time::Date(2024, 3, 5, hour, min, 0, 0, Zone::UTC()).In(zone);
}

struct Reading {
  int hour, min;
  double value;
};

// The readings are handed over as listed, without sorting, which lets a test start from a series
// that is out of order.
Series Of(std::initializer_list<Reading> rs, const Zone& zone = Zone::UTC()) {
  std::vector<Point> ps;
  for (auto r : rs) ps.push_back({At(r.hour, r.min, zone), r.value});
  return Series(std::move(ps));
}

std::vector<Time> Times(const Series& s) {
  std::vector<Time> out;
  for (const auto& p : s) out.push_back(p.time);
  return out;
}

TEST(Series, AddKeepsTimeOrderAndPutsEqualTimesLast) {
  Series s;
  s.Add(At(10, 20), 1);
  s.Add(At(10, 0), 2);
  s.Add(At(10, 10), 3);
  s.Add(At(10, 10), 4);
  s.Add(At(10, 10, Zone::Fixed(3600)), 5);  // same instant, other zone
  s.Add(At(10, 30), 6);
  std::vector<double> values;
  for (const auto& p : s) values.push_back(p.value);
  EXPECT_THAT(values, ::testing::ElementsAre(2, 3, 4, 5, 1, 6));
}

TEST(Series, MergeAndSort) {
  Series s = Of({{10, 30, 1}, {10, 10, 2}});
  s.Sort();
  EXPECT_THAT(Times(s), ::testing::ElementsAre(At(10, 10), At(10, 30)));
  // The merged series is itself out of order, 10:20 before 10:00, and its times fall between and
  // before those of `s`, so appending alone would not pass.
  s.Merge(Of({{10, 20, 3}, {10, 0, 4}}));
  EXPECT_THAT(Times(s), ::testing::ElementsAre(At(10, 0), At(10, 10), At(10, 20), At(10, 30)));
}

TEST(Series, FirstLastMaximumMinimum) {
  // Both extremes occur twice, 9 at 10:01 and 10:02, 2 at 10:03 and 10:04, so the expected times
  // show which of two equals wins.
  const Series s = Of({{10, 0, 5}, {10, 1, 9}, {10, 2, 9}, {10, 3, 2}, {10, 4, 2}});
  EXPECT_EQ(s.First(), (Point{At(10, 0), 5}));
  EXPECT_EQ(s.Last(), (Point{At(10, 4), 2}));
  EXPECT_EQ(s.Maximum(), (Point{At(10, 1), 9}));  // the first of equal values
  EXPECT_EQ(s.Minimum(), (Point{At(10, 3), 2}));

  // With no points, each query answers with a point of zero time and value 0 instead of failing.
  const Series empty;
  for (const Point& p : {empty.First(), empty.Last(), empty.Maximum(), empty.Minimum()}) {
    EXPECT_TRUE(p.time.IsZero());
    EXPECT_EQ(p.value, 0);
  }
}

TEST(Series, TruncateDropsPointsAtLeastTheRetentionOld) {
  struct Case {
    const char* name;
    Series in;
    std::vector<Time> out;
  };
  const Case cases[] = {
      {"old points go, one exactly 10m old too",
       Of({{11, 45, 1}, {11, 50, 2}, {11, 55, 3}}),
       {At(11, 55)}},
      {"first point young: all stay", Of({{11, 55, 1}, {11, 58, 2}}), {At(11, 55), At(11, 58)}},
      {"all old", Of({{11, 0, 1}, {11, 50, 2}}), {}},
      {"empty", Series(), {}},
      {"future points stay", Of({{11, 40, 1}, {12, 5, 2}}), {At(12, 5)}},
  };
  // Noon less 10 minutes puts the limit at 11:50. A point has to be later than that to stay, so
  // 11:50 goes and 11:55 remains.
  base::FakeClock clock(At(12, 0));
  // Copied, not referenced, because Truncate changes the series and the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.in.Truncate(10min, clock);
    EXPECT_EQ(Times(c.in), c.out);
  }
}

TEST(Measurements, AddAndFindMatchDeviceUnitDirectionAndName) {
  const unit::Unit watt = unit::Power("W"), amp = unit::Amperage("A");
  Measurements ms;
  ms.Add(5, At(10, 0), 1, amp, DirectionImport, "i1");
  ms.Add(5, At(10, 0), 2, amp, DirectionImport, "i2");
  ms.Add(5, At(10, 1), 3, amp, DirectionImport, "");  // joins the first of device, unit, direction
  ms.Add(5, At(10, 0), 4, watt, DirectionImport, "");
  ms.Add(5, At(10, 0), 5, watt, DirectionExport, "");
  ms.Add(6, At(10, 0), 6, watt, DirectionImport, "");
  ms.Add(5, At(10, 0), 7, unit::Energy("W"), DirectionImport, "");  // not a power unit
  // Seven adds make six records: the nameless ampere reading joins "i1", while Energy "W" stays
  // apart from Power "W" because units of different types are unequal.
  ASSERT_EQ(ms.size(), 6u);

  auto i1 = ms.Find(5, amp, DirectionImport, "i1");
  ASSERT_NE(i1, nullptr);
  EXPECT_EQ(GetSeries(i1), Of({{10, 0, 1}, {10, 1, 3}}));
  EXPECT_EQ(GetSeries(ms.Find(5, amp, DirectionImport, "i2")), Of({{10, 0, 2}}));
  EXPECT_EQ(ms.Find(5, amp, DirectionImport, "i3"), nullptr);
  // An empty name matches the first record of that device, unit and direction, the same rule by
  // which Add placed the third reading.
  EXPECT_EQ(ms.Find(5, amp, DirectionImport, ""), i1);
  EXPECT_EQ(GetSeries(ms.Find(5, watt, DirectionExport, "")), Of({{10, 0, 5}}));
  // A freshly built unit finds the record, so units are matched by value.
  EXPECT_EQ(GetSeries(ms.Find(5, unit::Power("W"), DirectionImport, "")), Of({{10, 0, 4}}));
  EXPECT_EQ(ms.Find(7, watt, DirectionImport, ""), nullptr);
  // GetSeries accepts the null that Find returns for no match, so the two can be chained without a
  // check.
  EXPECT_TRUE(GetSeries(nullptr).empty());

  // A record found through the list is the list's own.
  i1->series.Add(At(10, 2), 8);
  // The three points are 10:00 and 10:01 from the adds and 10:02 written through `i1`.
  EXPECT_EQ(ms[0]->series.size(), 3u);
}

TEST(Values, AddReplacesTheNumberOfTheMatchingValue) {
  const unit::Unit watt = unit::Power("W");
  Values vs;
  vs.Add(5, 4000, watt, DirectionImport);
  vs.Add(5, 3200, watt, DirectionImport);
  vs.Add(5, 10, watt, DirectionExport);
  vs.Add(5, 11, unit::Power("kW"), DirectionImport);
  // Four adds leave three values: 3200 took the place of 4000, while the export and the kW value
  // got entries of their own. W and kW are not converted into each other for matching.
  ASSERT_EQ(vs.size(), 3u);
  EXPECT_EQ(GetValue(vs.Find(5, watt, DirectionImport)), 3200);
  EXPECT_EQ(GetValue(vs.Find(5, watt, DirectionExport)), 10);
  EXPECT_EQ(vs.Find(6, watt, DirectionImport), nullptr);
  EXPECT_EQ(GetValue(nullptr), 0);
}

// Hour 10:00 to 11:00, values in W.
TEST(EstimateHourEnergy, Table) {
  struct Case {
    const char* name;
    Series s;
    Time t;
    // Held as an int and cast at the call, so that a number outside the known strategies, such as
    // 7, can be tried.
    int strategy;
    double kwh;
  };
  // Averaging gives 10 minutes at 1500 W and 10 at 2500 W, together 2/3 kWh. Taking the previous
  // reading gives 10 minutes at 1000 W and 10 at 2000 W, 0.5 kWh. Nothing is counted after the
  // last reading at 10:20.
  const Series before = Of({{9, 50, 1000}, {10, 10, 2000}, {10, 20, 3000}});
  // 1200 W is assumed from 10:00 to 10:15, 0.3 kWh. The next half hour adds 0.45 kWh at the
  // average of 900 W, or 0.6 kWh at the previous 1200 W.
  const Series inside = Of({{10, 15, 1200}, {10, 45, 600}});
  // 1000 W for 50 minutes is 5/6 kWh. The last 10 minutes, up to 11:00 only, add 0.25 kWh at the
  // average of 1500 W, or 1/6 kWh at the previous 1000 W.
  const Series after = Of({{10, 50, 1000}, {11, 10, 2000}, {11, 20, 3000}});
  const Case cases[] = {
      {"reading before the hour, average", before, At(10, 30), 0, 2.0 / 3},
      {"reading before the hour, previous", before, At(10, 30), 1, 0.5},
      {"first reading stands for the start, average", inside, At(10, 50), 0, 0.75},
      {"first reading stands for the start, previous", inside, At(10, 50), 1, 0.9},
      {"reading after the hour closes it, average", after, At(10, 30), 0, 1.0 + 1.0 / 12},
      {"reading after the hour closes it, previous", after, At(10, 30), 1, 1.0},
      {"reading exactly at the end", Of({{10, 50, 1000}, {11, 0, 2000}}), At(10, 30), 0,
       1.0 + 1.0 / 12},
      {"one reading", Of({{10, 20, 500}}), At(10, 30), 0, 0.5 / 3},
      {"unknown strategy averages", before, At(10, 30), 7, 2.0 / 3},
      {"unsorted input", Of({{10, 20, 3000}, {9, 50, 1000}, {10, 10, 2000}}), At(10, 30), 0,
       2.0 / 3},
      {"empty", Series(), At(10, 30), 0, 0},
      {"all before the hour", Of({{9, 10, 1000}, {9, 50, 2000}}), At(10, 30), 0, 0},
      // 10:30 UTC is 16:00 at +05:30, but hours are counted in UTC: 10:00 to 11:00 UTC.
      {"+05:30 zone", Of({{9, 50, 1000}, {10, 10, 2000}, {10, 20, 3000}}, Zone::Fixed(19800)),
       At(10, 30, Zone::Fixed(19800)), 0, 2.0 / 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A tolerance is needed because thirds and twelfths have no exact binary form.
    EXPECT_NEAR(EstimateHourEnergy(c.s, c.t, static_cast<EstimationStrategy>(c.strategy)), c.kwh,
                1e-9);
  }
}

TEST(PowerBaseline, Table) {
  struct Case {
    const char* name;
    Series main;
    std::vector<Series> devices;
    double w;
  };
  // The period runs from 11:50 to 12:00, but its segments end at the last main reading, 11:58, and
  // the mean is taken over those 8 minutes. Without devices that is (2 * 3000 + 6 * 2000) / 8 =
  // 2250; with one device, (2 * 2000 + 6 * 1250) / 8 = 1437.5.
  const Series main = Of({{11, 45, 3000}, {11, 52, 2000}, {11, 58, 4000}});
  const Case cases[] = {
      // 11:50-11:52 at 3000 - 1000, 11:52-11:58 at 2000 - 750; 11:58 starts no segment.
      {"one device", main, {Of({{11, 40, 1000}, {11, 55, 500}})}, 1437.5},
      {"no device", main, {}, 2250},
      {"device without points", main, {Series()}, 2250},
      {"two devices",
       main,
       {Of({{11, 40, 1000}, {11, 55, 500}}), Of({{11, 51, 100}})},
       1437.5 - 100},
      {"device readings after the segment", main, {Of({{11, 40, 1000}, {12, 10, 0}})}, 1250},
      {"main readings only before the period", Of({{11, 40, 3000}, {11, 49, 2000}}), {}, 0},
      {"single main reading stands for the period's start",
       Of({{11, 56, 3000}}),
       {Of({{11, 40, 1000}})},
       2000},
      {"empty main", Series(), {Of({{11, 40, 1000}})}, 0},
      {"result may be negative", Of({{11, 55, 500}}), {Of({{11, 40, 1000}})}, -500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(PowerBaseline(c.main, c.devices, At(12, 0), 10min), c.w, 1e-9);
  }
}

}  // namespace
// Several periods at once share their common segments; each result is still exactly the one
// period's alone, for main readings in order, out of order and on a period's start.
TEST(PowerBaselines, EachAsItsPeriodAlone) {
  const std::vector<Series> devices{Of({{11, 20, 700}, {11, 47, 1000}, {11, 55, 500}}),
                                    Of({{11, 51, 100}})};
  // Counted back from noon, the 10, 15 and 30 minute periods start exactly on main readings, at
  // 11:50, 11:45 and 11:30.
  const std::vector<base::Duration> periods{5min, 10min, 15min, 30min, 60min};
  const Series cases[] = {
      Of({{11, 10, 900}, {11, 30, 2500}, {11, 45, 3000}, {11, 50, 2000}, {11, 58, 4000}}),
      Of({{11, 45, 3000}, {11, 30, 2500}, {11, 58, 4000}, {11, 50, 2000}}),
      Series(),
  };
  for (const Series& main : cases) {
    std::vector<double> alone;
    for (auto period : periods) alone.push_back(PowerBaseline(main, devices, At(12, 0), period));
    // Compared with exact equality, not a tolerance: sharing segments must not change even the
    // rounding, and the results must come in the order of `periods`.
    EXPECT_EQ(PowerBaselines(main, devices, At(12, 0), periods), alone);
  }
}

}  // namespace ampwise::series
