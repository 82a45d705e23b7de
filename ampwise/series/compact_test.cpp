#include "ampwise/series/compact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace ampwise::series {
namespace {

using namespace std::chrono_literals;
using base::Time;
using ::testing::ElementsAre;

const Time kStart = Time::Date(2024, 3, 5, 6, 0, 0, 0, base::Zone::UTC());

// A meter reporting every 7 s for five hours with a changing power, recorded both ways; the
// estimates of the max guard read the same from either.
TEST(CompactSeries, EstimatesReadWhatTheWholeSeriesGives) {
  base::FakeClock clock(kStart);
  CompactSeries compact(2h, 1min);
  Series whole;
  for (int i = 0; i < 5 * 3600 / 7; ++i) {
    const Time t = kStart.Add(std::chrono::seconds(7 * i) + 250ms);
    const double w = 1000 + 900 * std::sin(i / 10.0) + (i % 3) * 17;
    clock.Set(t);
    compact.Record(t, w, 24h, clock);
    whole.Add(t, w);
    whole.Truncate(24h, clock);
  }
  const Series got = compact.ToSeries();
  EXPECT_LT(got.size(), whole.size() / 2);
  EXPECT_EQ(got.Last(), whole.Last());

  const Time now = clock.Now();
  for (auto strategy : {EstimationStrategyAverage, EstimationStrategyPrevious})
    EXPECT_DOUBLE_EQ(EstimateHourEnergy(got, now, strategy),
                     EstimateHourEnergy(whole, now, strategy));
  // A device series that reports rarely: its reading before a window lies among the thinned.
  CompactSeries device(2h, 1min);
  Series deviceWhole;
  for (auto [at, w] : {std::pair{kStart.Add(10s), 3000.0},
                       {kStart.Add(30s), 2500.0},
                       {kStart.Add(2h + 45min), 0.0},
                       {kStart.Add(4h + 50min), 1500.0}}) {
    device.Add(at, w, clock);
    deviceWhole.Add(at, w);
  }
  for (auto period : {5min, 10min, 15min, 30min, 60min})
    EXPECT_DOUBLE_EQ(PowerBaseline(got, {device.ToSeries()}, now, period),
                     PowerBaseline(whole, {deviceWhole}, now, period))
        << period.count();
}

// Older readings keep the last of each minute; the recent ones stay whole; readings at least the
// retention old leave, as Series::Truncate lets them.
TEST(CompactSeries, ThinsOnlyWhatLeftTheWholePartAndTruncatesAsASeries) {
  base::FakeClock clock(kStart);
  CompactSeries s(10min, 1min);
  for (auto offset : {0s, 20s, 50s, 70s, 130s, 135s}) {
    clock.Set(kStart.Add(offset));
    s.Record(kStart.Add(offset), static_cast<double>(offset.count()), 1h, clock);
  }
  clock.Set(kStart.Add(12min));
  s.Record(kStart.Add(12min), 720, 1h, clock);
  // A late reading of the first minute falls among the thinned ones and stays the minute's last.
  s.Record(kStart.Add(55s), 55, 1h, clock);
  std::vector<double> values;
  for (const auto& p : s.ToSeries()) values.push_back(p.value);
  EXPECT_THAT(values, ElementsAre(55, 70, 130, 135, 720));

  clock.Set(kStart.Add(1h + 70s));
  s.Record(kStart.Add(1h + 70s), 1, 1h, clock);
  values.clear();
  for (const auto& p : s.ToSeries()) values.push_back(p.value);
  EXPECT_THAT(values, ElementsAre(135, 720, 1));

  // Without a step nothing is thinned; the times keep their nanoseconds.
  CompactSeries exact(0s, 0s);
  const Time t = Time::Unix(1'700'000'000, 123'456'789);
  exact.Add(t, 1, clock);
  exact.Add(t.Add(-1h), 2, clock);
  exact.Add(t, 3, clock);
  EXPECT_THAT(exact.ToSeries().Points(),
              ElementsAre(Point{t.Add(-1h), 2}, Point{t, 1}, Point{t, 3}));
}

}  // namespace
}  // namespace ampwise::series
