#pragma once
// Points in time with their own zone, and the duration type (its text: base/duration).
//
//   auto t = Time::ParseRFC3339("2024-03-31T01:30:00+01:00");   // fixed offset, kept as read
//   auto oslo = Zone::Load("Europe/Oslo");
//   Time midnight = t->In(*oslo).StartOfDay();                    // local midnight
//   Time tomorrow = midnight.AddDate(0, 0, 1);                    // 23 or 25 hours later at DST
//
// A Time is an instant (seconds since 0001-01-01T00:00:00Z plus nanoseconds, so the zero time
// 0001-01-01T00:00:00Z is representable) and a zone in which its civil fields are read. The zone is
// either a fixed UTC offset (as read from an RFC 3339 text) or a named zone of the time-zone
// database, whose name is kept exactly as given. Comparison operators compare instants only.
// Values are immutable and thread-compatible.
//
// A named zone follows the transitions its database file lists; the system's files list them up
// to 2037, so later years keep the offset in force at the end of 2037.
#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

class Zone {
 public:
  // UTC, named "UTC".
  Zone();
  static Zone UTC();
  // A fixed offset in seconds east of UTC; unnamed (Name() is empty).
  static Zone Fixed(int offset_seconds);
  // A zone of the time-zone database, named exactly as given (also when the name is a link to
  // another zone); "UTC" and "" give UTC, "Local" the local zone. Fails with "unknown time zone
  // <name>" (kind not found) for a name the database does not hold.
  static Result<Zone> Load(std::string_view name);
  // The process's local zone: TZ (a leading ":" and a path up to "/zoneinfo/" dropped; set but
  // empty, or unknown, gives UTC), else the zone /etc/localtime names, else UTC. Looked up once;
  // safe from any thread.
  static Zone Local();

  // The name as given to Load, "UTC" for UTC, empty for a fixed offset.
  const std::string& Name() const;
  // Seconds east of UTC at the instant `unix_seconds`.
  int OffsetAt(std::int64_t unix_seconds) const;
  // True for UTC and fixed offsets, false for zones of the database.
  bool IsFixed() const;

  // Same name and rules (fixed zones: same offset).
  friend bool operator==(const Zone& a, const Zone& b);

  struct Impl;

 private:
  friend class Time;
  explicit Zone(std::shared_ptr<const Impl> impl);
  const Impl& impl() const;
  // The offset to subtract from a civil time (as seconds since 1970 in this zone) to get the
  // instant; in a gap or an overlap, the offset in force before the transition.
  int OffsetForLocal(std::int64_t local_seconds) const;

  std::shared_ptr<const Impl> impl_;  // null for UTC
};

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  static Time Unix(std::int64_t sec, std::int64_t nsec = 0, const Zone& zone = Zone::UTC());
  static Time FromSys(std::chrono::system_clock::time_point tp, const Zone& zone = Zone::UTC());
  // The civil time in `zone`. Out-of-range fields normalise (month 13 is January of the next
  // year, day 0 the last day of the previous month). A civil time that a zone skips (spring
  // forward) or repeats (fall back) takes the offset in force before the transition.
  static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec,
                   const Zone& zone);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  std::int64_t Unix() const;
  std::int64_t UnixMilli() const;
  // Saturates outside about 1678..2262, the range of a 64-bit nanosecond clock; so does Sys().
  std::int64_t UnixNano() const;
  std::chrono::system_clock::time_point Sys() const;

  Time In(const Zone& zone) const;
  Time UTC() const { return In(Zone::UTC()); }
  Time Local() const { return In(Zone::Local()); }
  const Zone& Location() const { return zone_; }
  // Seconds east of UTC in force at this instant in this time's zone.
  int Offset() const;

  Time Add(Duration d) const;
  Duration Sub(const Time& earlier) const;  // saturates at the range of Duration
  // Adds to the civil date in this time's zone and normalises as Date does.
  Time AddDate(int years, int months, int days) const;
  // Rounds down to a multiple of d counted from the zero time (zone-independent, so hours and
  // minutes truncate on UTC boundaries). d <= 0 returns the time unchanged.
  Time Truncate(Duration d) const;
  // Local midnight of this time's civil day, in its zone.
  Time StartOfDay() const;

  bool Before(const Time& o) const { return *this < o; }
  bool After(const Time& o) const { return *this > o; }
  bool Equal(const Time& o) const { return *this == o; }

  // Civil fields in this time's zone.
  int Year() const;
  int Month() const;  // 1..12
  int Day() const;    // 1..31
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Nanosecond() const { return nsec_; }
  int Weekday() const;  // 0 = Sunday
  int YearDay() const;  // 1..366

  // RFC 3339 with the shortest fraction of a second (none when whole) and "Z" for offset zero.
  std::string FormatRFC3339Nano() const;
  // RFC 3339 without a fraction.
  std::string FormatRFC3339() const;
  // The zone abbreviation in force at this instant ("CET", "UTC"); an unnamed fixed zone gives
  // its offset as ±hhmm.
  std::string ZoneAbbreviation() const;
  // The long form for messages: date, time with the shortest fraction, offset and abbreviation,
  // as in "2024-03-05 10:15:30.7 +0100 CET".
  std::string FormatLong() const;
  // Reads RFC 3339 (ParseCivilTime with the default layout). Fails with kind invalid.
  static Result<Time> ParseRFC3339(std::string_view text);

  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }

 private:
  Time(std::int64_t sec, std::int32_t nsec, Zone zone)
      : sec_(sec), nsec_(nsec), zone_(std::move(zone)) {}

  std::int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  std::int32_t nsec_ = 0;  // 0..999'999'999
  Zone zone_;
};

// How a civil time text is laid out: date (yyyy-mm-dd), one of `date_time`, time (hh:mm:ss) with
// an optional fraction after "." or "," (any number of digits, the first nine count), a blank
// when `blank_before_zone`, then "Z" or the offset as ±hh:mm (±hhmm without `zone_colon`). The
// default is RFC 3339.
struct CivilLayout {
  std::string_view date_time = "Tt";
  bool blank_before_zone = false;
  bool zone_colon = true;
};

// The one reader of civil time texts: every field must lie within its range (the day within its
// month). The result carries a fixed zone of the offset read (offset zero gives UTC); nullopt
// when the text does not fit the layout.
std::optional<Time> ParseCivilTime(std::string_view text, const CivilLayout& layout = {});

}  // namespace base
