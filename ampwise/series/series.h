#pragma once
// Time series of readings, the measurements and values of meters built from them, and the two
// estimates the max guard rests on: the energy of the current clock hour from the main meter's
// power (EstimateHourEnergy) and the household's power less the power of given devices over a
// recent period (PowerBaseline).
//
//   Series s;
//   s.Add(t, 1200);                     // kept in time order
//   s.Truncate(retention, clock);       // drops the points at least `retention` old
//   double kwh = EstimateHourEnergy(s, now, EstimationStrategyAverage);
//
//   Measurements ms;
//   ms.Add(5, t, 1500, unit::Power("W"), DirectionImport, "");
//   Series power = GetSeries(ms.Find(5, unit::Power("W"), DirectionImport, ""));
//
// Points are compared as instants, whatever zone their times carry.
//
// Thread safety: Series, Measurement(s) and Value(s) have no lock of their own; they are
// thread-compatible. Const operations (First, Last, Maximum, Minimum, Find, GetSeries, GetValue,
// reading points) may run concurrently with each other; Add, Merge, Sort and Truncate need the
// owner to hold it exclusively (the device state records do so under their own lock). The
// estimates are pure functions of the series handed to them and may run on any thread, on copies
// or on series no one changes meanwhile. The measurement records of a Measurements are shared:
// a record found through the list is changed in place for every holder of the list.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ampwise/unit/unit.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace ampwise::series {

struct Point {
  base::Time time;
  double value = 0;

  friend bool operator==(const Point&, const Point&) = default;
};

// A list of points. Add keeps it in ascending time order; several points may share one time.
// A series built from a list of points keeps their order (Sort puts it in time order).
class Series {
 public:
  Series() = default;
  explicit Series(std::vector<Point> points) : points_(std::move(points)) {}

  // Inserts after every point whose time is not after `time`.
  void Add(base::Time time, double value);
  // Add of every point of `other`, in its order.
  void Merge(const Series& other);
  // Ascending time order; points of equal times may end in any order among themselves.
  void Sort();
  // Removes from the front every point at least `d` old by `clock` (a series whose first point
  // is younger than `d` is left whole). Expects time order.
  void Truncate(base::Duration d, const base::Clock& clock);

  // The zero point (zero time, value 0) when the series is empty.
  Point First() const;
  Point Last() const;
  // The point with the largest (smallest) value, the first of equal values; the zero point when
  // the series is empty.
  Point Maximum() const;
  Point Minimum() const;

  const std::vector<Point>& Points() const { return points_; }
  std::size_t size() const { return points_.size(); }
  bool empty() const { return points_.empty(); }
  const Point& operator[](std::size_t i) const { return points_[i]; }
  auto begin() const { return points_.begin(); }
  auto end() const { return points_.end(); }

  friend bool operator==(const Series&, const Series&) = default;

 private:
  std::vector<Point> points_;
};

// The direction of the metered flow.
class Direction {
 public:
  Direction() = default;
  explicit Direction(std::string text) : text_(std::move(text)) {}
  const std::string& String() const { return text_; }
  friend auto operator<=>(const Direction&, const Direction&) = default;

 private:
  std::string text_;
};

inline const Direction DirectionImport{"import"};
inline const Direction DirectionExport{"export"};

// The readings of one device in one unit and direction. `name` tells apart several series of one
// device, unit and direction (the phase currents "i1", "i2", "i3"); other series leave it empty.
struct Measurement {
  Series series;
  std::int64_t device_id = 0;
  unit::Unit unit;
  Direction direction;
  std::string name;
};

// A list of shared measurement records.
//
// Matching rule of Add and Find: the device id, unit and direction are equal and, when the name
// asked for is not empty, the name is equal too (an empty name matches any measurement).
class Measurements : public std::vector<std::shared_ptr<Measurement>> {
 public:
  using std::vector<std::shared_ptr<Measurement>>::vector;

  // Adds the point to the first matching measurement, appending a new one (with the given name)
  // when none matches.
  void Add(std::int64_t device_id, base::Time time, double value, const unit::Unit& unit,
           const Direction& direction, const std::string& name);
  // The first matching measurement; nullptr when none matches.
  std::shared_ptr<Measurement> Find(std::int64_t device_id, const unit::Unit& unit,
                                    const Direction& direction, const std::string& name) const;
};

// The measurement's series; an empty series for no measurement, so a lookup followed by GetSeries
// never fails.
Series GetSeries(const std::shared_ptr<Measurement>& m);

// One number of one device in one unit and direction.
struct Value {
  double value = 0;
  std::int64_t device_id = 0;
  unit::Unit unit;
  Direction direction;
};

// A list of shared value records, matched by device id, unit and direction.
class Values : public std::vector<std::shared_ptr<Value>> {
 public:
  using std::vector<std::shared_ptr<Value>>::vector;

  // Sets the number of the first matching value, appending a new one when none matches.
  void Add(std::int64_t device_id, double value, const unit::Unit& unit,
           const Direction& direction);
  // The first matching value; nullptr when none matches.
  std::shared_ptr<Value> Find(std::int64_t device_id, const unit::Unit& unit,
                              const Direction& direction) const;
};

// The value's number; 0 for no value.
double GetValue(const std::shared_ptr<Value>& v);

// How the power of a segment between two readings is taken. Any other number is served as
// EstimationStrategyAverage.
enum EstimationStrategy : int {
  EstimationStrategyAverage = 0,   // the mean of the segment's two readings
  EstimationStrategyPrevious = 1,  // the earlier reading
};

// The energy, in kWh, of the clock hour that contains `t`, from power readings in W. Hours are
// counted from the Unix epoch, so they are UTC hours (the local hours of every whole-hour zone).
// Each reading inside the hour closes a segment from the reading before it (or from the start of
// the hour); a reading after the hour closes the hour at its end. Nothing is counted after the
// last reading, neither up to `t` nor up to the end of the hour.
double EstimateHourEnergy(Series s, base::Time t, EstimationStrategy strategy);

// The time-weighted mean, over the segments of `main` from `now - period` to its last reading,
// of each segment's earlier main reading minus every device series' time-weighted mean over that
// segment. In the unit of the series; 0 when the period holds no segment; may be negative.
// `main` is taken in its list order.
double PowerBaseline(const Series& main, const std::vector<Series>& devices, base::Time now,
                     base::Duration period);
// PowerBaseline for each of `periods`, in their order, with the same results; a segment that
// several periods hold is reckoned once.
std::vector<double> PowerBaselines(const Series& main, const std::vector<Series>& devices,
                                   base::Time now, const std::vector<base::Duration>& periods);

// The meter history of the hub, read by the device store. Device ids are inventory ids; time
// ranges are pairs of instants. Implementations must allow concurrent calls.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual base::Result<series::Measurements> AmperageMeasurements(
      base::Time from, base::Time to, const std::vector<std::int64_t>& device_ids) = 0;
  virtual base::Result<series::Measurements> EnergyMeasurements(
      base::Time from, base::Time to, const std::vector<std::int64_t>& device_ids) = 0;
  virtual base::Result<series::Measurements> Measurements(
      base::Time from, base::Time to, const std::vector<std::int64_t>& device_ids) = 0;
  virtual base::Result<series::Values> PowerMaximumValues(
      const std::vector<std::int64_t>& device_ids) = 0;
  virtual base::Result<series::Measurements> PowerMeasurements(
      base::Time from, base::Time to, const std::vector<std::int64_t>& device_ids) = 0;
};

}  // namespace ampwise::series
