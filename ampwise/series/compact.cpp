#include "ampwise/series/compact.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace ampwise::series {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The first point after every point not later than `nanos`, as Series::Add places a reading.
template <typename Points>
auto upperBound(Points& points, std::int64_t nanos) {
  return std::upper_bound(points.begin(), points.end(), nanos,
                          [](std::int64_t n, const auto& p) { return n < p.nanos; });
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::int64_t CompactSeries::stepOf(std::int64_t nanos) const {
  return step_.count() > 0 ? floorDiv(nanos, step_.count()) : nanos;
}

// Keeps one point a step: of two in one step the later in series order.
void CompactSeries::addOlder(point p) {
  auto at = upperBound(older_, p.nanos);
  if (step_.count() <= 0) {
    older_.insert(at, p);
    return;
  }
  if (at != older_.end() && stepOf(at->nanos) == stepOf(p.nanos)) return;
  if (at != older_.begin() && stepOf(std::prev(at)->nanos) == stepOf(p.nanos)) {
    *std::prev(at) = p;
    return;
  }
  older_.insert(at, p);
}

void CompactSeries::Add(const base::Time& time, double value, const base::Clock& clock) {
  add(clock.Now(), time, value);
}

void CompactSeries::Record(const base::Time& time, double value, base::Duration retention,
                           const base::Clock& clock) {
  const base::Time now = clock.Now();
  add(now, time, value);
  // As Series::Truncate: a point exactly `retention` old leaves.
  const std::int64_t cutoff = now.Add(-retention).UnixNano();
  while (!older_.empty() && older_.front().nanos <= cutoff) older_.pop_front();
  if (older_.empty())
    while (!recent_.empty() && recent_.front().nanos <= cutoff) recent_.pop_front();
}

void CompactSeries::add(const base::Time& now, const base::Time& time, double value) {
  const std::int64_t edge = now.Add(-whole_).UnixNano();
  while (!recent_.empty() && recent_.front().nanos < edge) {
    addOlder(recent_.front());
    recent_.pop_front();
  }
  const point p{time.UnixNano(), value};
  // After a clock that went back, a reading may also fall before thinned ones.
  if (p.nanos < edge || (!older_.empty() && p.nanos < older_.back().nanos)) {
    addOlder(p);
  } else {
    recent_.insert(upperBound(recent_, p.nanos), p);
  }
}

Series CompactSeries::ToSeries() const {
  std::vector<Point> points;
  points.reserve(size());
  for (const auto* part : {&older_, &recent_}) {
    for (const point& p : *part) {
      const std::int64_t sec = floorDiv(p.nanos, kNanosPerSecond);
      points.push_back({base::Time::Unix(sec, p.nanos - sec * kNanosPerSecond), p.value});
    }
  }
  return Series(std::move(points));
}

}  // namespace ampwise::series
