#pragma once
// The form in which a long-lived record keeps a series of readings: 16 bytes a point (the instant
// in nanoseconds since the Unix epoch and the value) where a Point takes 40, every reading of the
// recent past whole, and of the older readings, up to the retention, only the last one of each
// step of time. A meter that reports twice a second so holds a bounded number of points, however
// long the retention, while everything an estimate over the recent past reads stays as it came.
//
//   CompactSeries s(2h, 1min);        // whole for two hours, then the last reading of a minute
//   s.Record(t, 1200, 24h, clock);    // Add, then the points at least 24 h old leave
//   Series copy = s.ToSeries();       // for the estimates
//
// The last older reading before the whole part is always kept (it is the last of its step), so
// an estimate that lets the reading before its window stand for the window's start reads the
// same value as from the full series.
//
// Times come back in UTC; instants outside about 1678..2262, which no reading carries, saturate.
// Thread-compatible, as Series.
#include <cstddef>
#include <cstdint>
#include <deque>

#include "ampwise/series/series.h"
#include "base/clock.h"
#include "base/time.h"

namespace ampwise::series {

class CompactSeries {
 public:
  // Readings younger than `whole` by the clock stay whole; older ones are thinned to the last
  // of each `step` (counted from the Unix epoch). A `step` of zero or less thins nothing.
  CompactSeries(base::Duration whole, base::Duration step) : whole_(whole), step_(step) {}

  // Series::Add of the reading, thinning by `clock` what has left the whole part.
  void Add(const base::Time& time, double value, const base::Clock& clock);
  // Add, then Series::Truncate(retention) by `clock`.
  void Record(const base::Time& time, double value, base::Duration retention,
              const base::Clock& clock);

  // Every point held, in time order.
  Series ToSeries() const;
  std::size_t size() const { return older_.size() + recent_.size(); }

 private:
  struct point {
    std::int64_t nanos;
    double value;
  };
  static_assert(sizeof(point) == 16);

  std::int64_t stepOf(std::int64_t nanos) const;
  void add(const base::Time& now, const base::Time& time, double value);
  void addOlder(point p);

  base::Duration whole_;
  base::Duration step_;
  std::deque<point> older_;   // thinned, each point before every point of recent_
  std::deque<point> recent_;  // whole
};

}  // namespace ampwise::series
