#include "ampwise/series/series.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace ampwise::series {
namespace {

using std::chrono::hours;

// The power of a segment from its earlier to its later reading.
using estimationFunc = double (*)(const Point& earlier, const Point& later);

double average(const Point& earlier, const Point& later) {
  return (earlier.value + later.value) / 2;
}
double previous(const Point& earlier, const Point&) { return earlier.value; }

estimationFunc StrategyFunc(EstimationStrategy strategy) {
  return strategy == EstimationStrategyPrevious ? previous : average;
}

double Nanos(base::Duration d) { return static_cast<double>(d.count()); }

// Each reading holds until the next one: the last reading before `from` holds from `from` on, a
// series that starts inside the interval has its first reading stand for the time back to `from`,
// and the final reading holds up to `to`.
// The scan starts at `first`: every point before it must lie before `from`.
double getAverageValueForPeriod(const Series& s, base::Time from, base::Time to,
                                std::size_t first = 0) {
  double total = 0, covered = 0;
  bool reached_end = false;
  for (std::size_t i = first; i < s.size(); ++i) {
    const Point& p = s[i];
    if (p.time < from) continue;
    Point cur = p;
    if (p.time > to) {
      cur.time = to;
      reached_end = true;
    }
    Point prev{from, p.value};
    if (i > 0) {
      prev = s[i - 1];
      if (prev.time < from) prev.time = from;
      if (prev.time > to) break;
    }
    double dt = Nanos(cur.time.Sub(prev.time));
    total += prev.value * dt;
    covered += dt;
    if (reached_end) break;
  }
  if (!reached_end && !s.empty()) {
    const Point& last = s.Last();
    base::Time start = std::max(last.time, from);
    double dt = Nanos(to.Sub(start));
    total += last.value * dt;
    covered += dt;
  }
  return covered == 0 ? 0 : total / covered;
}

bool Matches(const Measurement& m, std::int64_t device_id, const unit::Unit& unit,
             const Direction& direction, const std::string& name) {
  return m.device_id == device_id && m.unit == unit && m.direction == direction &&
         (name.empty() || m.name == name);
}

bool Matches(const Value& v, std::int64_t device_id, const unit::Unit& unit,
             const Direction& direction) {
  return v.device_id == device_id && v.unit == unit && v.direction == direction;
}

}  // namespace

void Series::Add(base::Time time, double value) {
  auto at = std::ranges::upper_bound(points_, time, {}, &Point::time);
  points_.insert(at, Point{std::move(time), value});
}

void Series::Merge(const Series& other) {
  for (const auto& p : other) Add(p.time, p.value);
}

void Series::Sort() {
  // Readings mostly arrive in order, and the hour's energy sorts on every main-meter reading.
  if (!std::ranges::is_sorted(points_, {}, &Point::time))
    std::ranges::sort(points_, {}, &Point::time);
}

void Series::Truncate(base::Duration d, const base::Clock& clock) {
  if (points_.empty()) return;
  base::Time now = clock.Now();
  auto too_old = [&](const Point& p) { return now.Sub(p.time) >= d; };
  if (!too_old(points_.front())) return;
  points_.erase(points_.begin(), std::ranges::partition_point(points_, too_old));
}

Point Series::First() const { return points_.empty() ? Point{} : points_.front(); }
Point Series::Last() const { return points_.empty() ? Point{} : points_.back(); }

Point Series::Maximum() const {
  auto it = std::ranges::max_element(points_, {}, &Point::value);
  return it == points_.end() ? Point{} : *it;
}

Point Series::Minimum() const {
  auto it = std::ranges::min_element(points_, {}, &Point::value);
  return it == points_.end() ? Point{} : *it;
}

void Measurements::Add(std::int64_t device_id, base::Time time, double value,
                       const unit::Unit& unit, const Direction& direction,
                       const std::string& name) {
  auto m = Find(device_id, unit, direction, name);
  if (!m) {
    m = std::make_shared<Measurement>(Measurement{
        .series = {}, .device_id = device_id, .unit = unit, .direction = direction, .name = name});
    push_back(m);
  }
  m->series.Add(std::move(time), value);
}

std::shared_ptr<Measurement> Measurements::Find(std::int64_t device_id, const unit::Unit& unit,
                                                const Direction& direction,
                                                const std::string& name) const {
  for (const auto& m : *this)
    if (m && Matches(*m, device_id, unit, direction, name)) return m;
  return nullptr;
}

Series GetSeries(const std::shared_ptr<Measurement>& m) { return m ? m->series : Series(); }

void Values::Add(std::int64_t device_id, double value, const unit::Unit& unit,
                 const Direction& direction) {
  auto v = Find(device_id, unit, direction);
  if (!v) {
    v = std::make_shared<Value>(
        Value{.value = 0, .device_id = device_id, .unit = unit, .direction = direction});
    push_back(v);
  }
  v->value = value;
}

std::shared_ptr<Value> Values::Find(std::int64_t device_id, const unit::Unit& unit,
                                    const Direction& direction) const {
  for (const auto& v : *this)
    if (v && Matches(*v, device_id, unit, direction)) return v;
  return nullptr;
}

double GetValue(const std::shared_ptr<Value>& v) { return v ? v->value : 0; }

double EstimateHourEnergy(Series s, base::Time t, EstimationStrategy strategy) {
  s.Sort();
  const base::Time start = t.Truncate(hours(1));
  const base::Time end = start.Add(hours(1));
  const estimationFunc power = StrategyFunc(strategy);
  double wh = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const Point& p = s[i];
    if (p.time < start) continue;
    Point cur = p;
    if (cur.time > end) cur.time = end;
    Point prev{start, cur.value};
    if (i > 0) {
      prev = s[i - 1];
      if (prev.time < start) prev.time = start;
      if (prev.time > end) break;
    }
    wh += power(prev, cur) * Nanos(cur.time.Sub(prev.time)) / 3.6e12;
  }
  return unit::Energy("Wh").Normalize(wh);
}

double PowerBaseline(const Series& main, const std::vector<Series>& devices, base::Time now,
                     base::Duration period) {
  return PowerBaselines(main, devices, now, {period}).front();
}

std::vector<double> PowerBaselines(const Series& main, const std::vector<Series>& devices,
                                   base::Time now, const std::vector<base::Duration>& periods) {
  // A device series in time order is entered at its first point of each segment instead of
  // scanned from its start: the max guard takes five baselines on every main-meter reading, and
  // the scans made that cost grow with the square of the readings kept.
  std::vector<bool> ordered;
  ordered.reserve(devices.size());
  for (const auto& dev : devices) ordered.push_back(std::ranges::is_sorted(dev, {}, &Point::time));
  auto segment = [&](const Point& prev, const base::Time& to) {
    double d = prev.value;
    for (std::size_t k = 0; k < devices.size(); ++k) {
      const Series& dev = devices[k];
      std::size_t first = 0;
      if (ordered[k])
        first = static_cast<std::size_t>(
            std::ranges::lower_bound(dev, prev.time, {}, &Point::time) - dev.begin());
      d -= getAverageValueForPeriod(dev, prev.time, to, first);
    }
    return d;
  };
  // A segment between two readings inside a period is the same in every longer period: it is
  // reckoned once. Only a period's first segment, cut at its start, is its own.
  std::vector<std::optional<double>> between(main.size());
  const bool mainOrdered = std::ranges::is_sorted(main, {}, &Point::time);
  std::vector<double> out;
  out.reserve(periods.size());
  for (const base::Duration& period : periods) {
    const base::Time from = now.Add(-period);
    double total = 0, covered = 0;
    // In time order, every reading before the first one inside the period is skipped anyway.
    std::size_t i = 0;
    if (mainOrdered)
      i = static_cast<std::size_t>(std::ranges::lower_bound(main, from, {}, &Point::time) -
                                   main.begin());
    for (; i < main.size(); ++i) {
      const Point& p = main[i];
      if (p.time < from) continue;
      double d = 0, dt = 0;
      if (i > 0 && !(main[i - 1].time < from)) {
        const Point& prev = main[i - 1];
        if (!between[i]) between[i] = segment(prev, p.time);
        d = *between[i];
        dt = Nanos(p.time.Sub(prev.time));
      } else {
        const Point prev{from, i > 0 ? main[i - 1].value : p.value};
        d = segment(prev, p.time);
        dt = Nanos(p.time.Sub(prev.time));
      }
      total += d * dt;
      covered += dt;
    }
    out.push_back(covered == 0 ? 0 : total / covered);
  }
  return out;
}

}  // namespace ampwise::series
