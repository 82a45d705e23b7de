/*
 * Turns measurements, tags, fields and times into InfluxDB line protocol. NewPoint does the
 * checking and builds the escaped text up to the timestamp once; Point::Line then only appends the
 * time in the precision asked for. NewBatchPoints admits known precisions only, which matters
 * because Line treats whatever it does not match as nanoseconds. BatchPoints::Lines joins the
 * lines of its points into one request body.
 */
#include "internal/timeseries/point.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace loadwarden::timeseries {
namespace {

using base::Error;
using base::ErrorKind;
using base::Fail;
using i128 = __int128;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The server keeps times as int64 nanoseconds since 1970 (about 1677..2262).
bool FitsTheServer(const base::Time& time) {
  // The product needs 128 bits: a time in the year 3000 is about 3.2e10 seconds, or 3.2e19 ns,
  // beyond the int64 limit of about 9.2e18. In 64 bits it would overflow before it could be
  // compared.
  const i128 nanos = i128{time.Unix()} * kNanosPerSecond + time.Nanosecond();
  return nanos >= std::numeric_limits<std::int64_t>::min() &&
         nanos <= std::numeric_limits<std::int64_t>::max();
}

base::Result<void> Invalid(std::string text) {
  return Fail(Error("influxdb: " + std::move(text), ErrorKind::kInvalid));
}

// What every name must satisfy. The protocol unescapes "\," but not "\\", so a name that ends
// in a backslash would swallow the separator after it and spoil the whole batch.
base::Result<void> CheckName(std::string_view name, std::string_view what,
                             std::string_view measurement) {
  // The measurement is empty only while its own name is being checked; the message then leaves out
  // the "in measurement" part.
  std::string where = measurement.empty() ? "" : fmt::format(" in measurement {}", measurement);
  if (name.empty()) return Invalid(fmt::format("{}{} must not be empty", what, where));
  // A newline ends a line in the protocol, so a name containing one would split the point in two.
  if (name.find('\n') != std::string_view::npos)
    return Invalid(fmt::format("{}{} must not contain a newline", what, where));
  // back() needs a non-empty string, so the empty check has to come first.
  if (name.back() == '\\')
    return Invalid(fmt::format("{}{} must not end with a backslash", what, where));
  return {};
}

void AppendEscaped(std::string& out, std::string_view text, std::string_view specials) {
  for (char c : text) {
    if (specials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
}

// An equals sign has no special meaning in a measurement name, so it is escaped only in the key
// set below.
constexpr std::string_view kMeasurementSpecials = ", ";
constexpr std::string_view kKeySpecials = ",= ";  // tag keys, tag values, field keys
constexpr std::string_view kStringSpecials = "\"\\";

// Appends key=value to out. On failure out may already hold part of the field, so the caller must
// discard it, as NewPoint does by returning.
base::Result<void> AppendField(std::string& out, const std::string& key, const FieldValue& value,
                               std::string_view measurement) {
  if (auto r = CheckName(key, "field key", measurement); !r) return r;
  AppendEscaped(out, key, kKeySpecials);
  out += '=';
  if (const auto* d = std::get_if<double>(&value)) {
    // The protocol has no notation for NaN or infinity.
    if (!std::isfinite(*d))
      return Invalid(fmt::format("value of field {} in measurement {} is not a finite number", key,
                                 measurement));
    out += fmt::format("{}", *d);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    // The suffix marks an integer: 16 is written as 16i, while a bare 16 would be stored as a
    // float.
    out += fmt::format("{}i", *i);
  } else if (const auto* b = std::get_if<bool>(&value)) {
    out += *b ? "true" : "false";
  } else {
    const auto& s = std::get<std::string>(value);
    if (s.find('\n') != std::string::npos)
      return Invalid(fmt::format("value of field {} in measurement {} must not contain a newline",
                                 key, measurement));
    out += '"';
    AppendEscaped(out, s, kStringSpecials);
    out += '"';
  }
  return {};
}

// Floor division, so that times before the epoch fall into the right unit.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  // C++ division truncates towards zero, so a remainder with differing signs needs one less: -1 /
  // 60 gives 0 and becomes -1, while -120 / 60 stays -2.
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

constexpr std::array<std::string_view, 7> kPrecisions = {"", "ns", "u", "ms", "s", "m", "h"};

}  // namespace

base::Result<Point> NewPoint(std::string measurement, Tags tags, Fields fields, base::Time time) {
  if (auto r = CheckName(measurement, "measurement", ""); !r) return Fail(r.error());
  // The server reads a line starting with '#' as a comment and would skip the point without an
  // error.
  if (measurement.front() == '#')
    return Fail(Error::Kind(ErrorKind::kInvalid, "influxdb: measurement {} must not start with '#'",
                            measurement));
  if (fields.empty())
    return Fail(
        Error::Kind(ErrorKind::kInvalid, "influxdb: measurement {} has no fields", measurement));
  if (!time.IsZero() && !FitsTheServer(time))
    return Fail(Error::Kind(ErrorKind::kInvalid,
                            "influxdb: time {} of measurement {} is outside the range the "
                            "server can store",
                            time.FormatRFC3339Nano(), measurement));

  std::string line;
  AppendEscaped(line, measurement, kMeasurementSpecials);
  // The loop header has no increment because erase already returns the next tag. Erasing also
  // keeps the stored tags in step with the line.
  for (auto it = tags.begin(); it != tags.end();) {
    const auto& [key, value] = *it;
    // The key is checked before the empty value is dropped, so a bad key is refused even when its
    // tag would be left out.
    if (auto r = CheckName(key, "tag key", measurement); !r) return Fail(r.error());
    if (value.empty()) {  // the server has no empty tags: absent and empty are the same
      it = tags.erase(it);
      continue;
    }
    if (auto r = CheckName(value, fmt::format("value of tag {}", key), measurement); !r)
      return Fail(r.error());
    line += ',';
    AppendEscaped(line, key, kKeySpecials);
    line += '=';
    AppendEscaped(line, value, kKeySpecials);
    ++it;
  }
  // A space ends the measurement and tags, and commas divide the fields after that, as in
  // balancing_decisions,source=max_guard reason="insufficient_balancing".
  char separator = ' ';
  for (const auto& [key, value] : fields) {
    line += separator;
    separator = ',';
    if (auto r = AppendField(line, key, value, measurement); !r) return Fail(r.error());
  }

  Point p;
  // The arguments are moved only now, since the checks and their messages above still read them.
  p.measurement_ = std::move(measurement);
  p.tags_ = std::move(tags);
  p.fields_ = std::move(fields);
  p.time_ = std::move(time);
  p.keyAndFields_ = std::move(line);
  return p;
}

std::string Point::Line(std::string_view precision) const {
  if (time_.IsZero()) return keyAndFields_;
  // The time fits int64 nanoseconds (NewPoint checks), but sec * 10^9 alone may not before 1970.
  const i128 sec = time_.Unix();
  // The fraction is added to the whole seconds: sec -1 with nsec 500,000,000 gives -1000 + 500 =
  // -500 in "ms". Minutes and hours need FloorDiv instead.
  const i128 nsec = time_.Nanosecond();
  i128 stamp;
  if (precision == "s")
    stamp = sec;
  else if (precision == "ms")
    stamp = sec * 1000 + nsec / 1'000'000;
  else if (precision == "u")
    stamp = sec * 1'000'000 + nsec / 1000;
  else if (precision == "m")
    stamp = FloorDiv(time_.Unix(), 60);
  else if (precision == "h")
    stamp = FloorDiv(time_.Unix(), 3600);
  else
    stamp = sec * kNanosPerSecond + nsec;
  // The cast loses nothing: the nanosecond value was checked to fit int64, and coarser units are
  // smaller in size.
  return fmt::format("{} {}", keyAndFields_, static_cast<std::int64_t>(stamp));
}

base::Result<BatchPoints> NewBatchPoints(BatchPointsConfig config) {
  if (std::find(kPrecisions.begin(), kPrecisions.end(), config.precision) == kPrecisions.end())
    return Fail(
        Error::Kind(ErrorKind::kInvalid, "influxdb: unknown precision {}", config.precision));
  if (config.database.empty())
    return Fail(Error::Kind(ErrorKind::kInvalid, "influxdb: a batch needs a database"));
  return BatchPoints(std::move(config));
}

std::string BatchPoints::Lines() const {
  std::string body;
  for (const auto& p : points_) {
    // The newline goes between lines, not after the last, and an empty batch gives an empty body.
    if (!body.empty()) body += '\n';
    body += p.Line(config_.precision);
  }
  return body;
}

}  // namespace loadwarden::timeseries
