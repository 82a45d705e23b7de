#pragma once
// Data points in the InfluxDB 1.x line protocol, and the batches in which they are written.
//
//   auto p = NewPoint("balancing_recommendations", {{"source", "max_guard"}, {"device_id", "7"}},
//                     {{"target_current_limit", std::int64_t{16}}}, status.time);
//   if (!p) return Fail(Error::Wrap(p.error(), "failed to create recommendation point"));
//   auto batch = NewBatchPoints({.precision = "s", .database = "loadwarden"});
//   batch->AddPoint(*std::move(p));
//
// A point is checked and escaped when it is built, so any name that reaches a batch can be
// written as it is and stays one line: a newline anywhere, a number that is not finite, a point
// without fields, an empty name, and the few texts the protocol cannot carry at all (a name that
// ends in a backslash, a measurement that starts with '#', which the server reads as a comment)
// are refused. A tag with an empty value is left out, as the server has no empty tags.
//
// Values; thread-compatible.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace loadwarden::timeseries {

// A field's value: a float, an integer, a truth value or a text.
using FieldValue = std::variant<double, std::int64_t, bool, std::string>;
using Tags = std::map<std::string, std::string>;
using Fields = std::map<std::string, FieldValue>;

class Point {
 public:
  const std::string& measurement() const { return measurement_; }
  const Tags& tags() const { return tags_; }
  const Fields& fields() const { return fields_; }
  const base::Time& time() const { return time_; }

  // The point as one line (without the newline), its time counted in `precision` ("ns", "u",
  // "ms", "s", "m", "h"; empty means "ns"); a zero time is left for the server to fill in.
  std::string Line(std::string_view precision) const;

 private:
  Point() = default;
  friend base::Result<Point> NewPoint(std::string measurement, Tags tags, Fields fields,
                                      base::Time time);
  std::string measurement_;
  Tags tags_;
  Fields fields_;
  base::Time time_;
  std::string keyAndFields_;  // the escaped line up to the time
};

base::Result<Point> NewPoint(std::string measurement, Tags tags, Fields fields,
                             base::Time time = {});

struct BatchPointsConfig {
  std::string precision = "";  // "ns", "u", "ms", "s", "m", "h"; empty means "ns"
  std::string database = "";
  std::string retention_policy = "";  // empty: the database's default
};

class BatchPoints {
 public:
  void AddPoint(Point point) { points_.push_back(std::move(point)); }
  const std::vector<Point>& Points() const { return points_; }
  const BatchPointsConfig& Config() const { return config_; }
  // The body of the write: one line per point, in the order added.
  std::string Lines() const;

 private:
  friend base::Result<BatchPoints> NewBatchPoints(BatchPointsConfig config);
  explicit BatchPoints(BatchPointsConfig config) : config_(std::move(config)) {}
  BatchPointsConfig config_;
  std::vector<Point> points_;
};

// Fails on a precision the server does not know or an empty database.
base::Result<BatchPoints> NewBatchPoints(BatchPointsConfig config);

}  // namespace loadwarden::timeseries
