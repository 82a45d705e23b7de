/*
 * Converts between instants and calendar fields in integer arithmetic, with zone offsets that are
 * fixed or come from the date library's database. An instant is a second count from the start of
 * year 1 plus nanoseconds in [0, 1e9), with its zone carried beside it. Reading a field looks up
 * the offset, adds it and splits the sum into days and seconds; Date goes the other way, bringing
 * fields into range, counting days and subtracting the offset of that wall clock. Formatting and
 * parsing build on these two paths.
 */
#include "base/time.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <limits>

namespace base {
namespace {

using i128 = __int128;

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
constexpr std::int64_t kUnixToInternal = 62'135'596'800;

// Rounds towards negative infinity where C++ division rounds towards zero, so times before an
// epoch fall into the right day: FloorDiv(-1, 86400) is -1, not 0. The divisor must not be zero.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
// Takes the sign of the divisor: FloorMod(-1, 86400) is 86399, the last second of the previous
// day.
constexpr std::int64_t FloorMod(std::int64_t a, std::int64_t b) {
  std::int64_t m = a % b;  // not a - FloorDiv(a, b) * b, which overflows near the int64 ends
  return (m != 0 && (m < 0) != (b < 0)) ? m + b : m;
}

std::int64_t Saturate(i128 v) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  return v < kMin ? kMin : v > kMax ? kMax : static_cast<std::int64_t>(v);
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil, in 64 bits
// so that normalised out-of-range fields cannot overflow).
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day comes last, where it shifts no other month.
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, always 146097 days; 719468 is the count for 1970-01-01. For that date y
  // is 1969, era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  std::int64_t year;
  int month;
  int day;
};

// The inverse of DaysFromCivil, through the same March-based years: day 0 gives era 4, yoe 369,
// doy 306 and mp 10, which is January 1, and the year goes up by one to 1970.
CivilDate CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be in 1..12, as it indexes the table; the parser checks that before it calls.
int DaysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Moves whole multiples of `base` from `lo` into `hi`, leaving lo in [0, base).
void Normalise(std::int64_t& hi, std::int64_t& lo, std::int64_t base) {
  // The carry must be taken before lo is reduced. Year 2024 with zero-based month -1 and base 12
  // becomes year 2023, month 11.
  hi += FloorDiv(lo, base);
  lo = FloorMod(lo, base);
}

}  // namespace

// ---- Zone ----

struct Zone::Impl {
  // Empty for a zone made from an offset alone; otherwise the name the zone was asked for, or UTC.
  std::string name;
  int offset = 0;                       // fixed zones
  const date::time_zone* tz = nullptr;  // zones of the database; owned by the database
};

namespace {

const Zone::Impl& UtcImpl() {
  static const Zone::Impl utc{"UTC", 0, nullptr};
  return utc;
}

}  // namespace

Zone::Zone() = default;
Zone::Zone(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

// A zone without data of its own stands for UTC, so a default-constructed Zone is usable and needs
// no allocation.
const Zone::Impl& Zone::impl() const { return impl_ ? *impl_ : UtcImpl(); }

Zone Zone::UTC() { return Zone(); }

Zone Zone::Fixed(int offset_seconds) {
  return Zone(std::make_shared<const Impl>(Impl{"", offset_seconds, nullptr}));
}

namespace {

// A zone of the database under the name the caller used; nullptr when there is none.
std::shared_ptr<const Zone::Impl> LoadNamed(std::string_view name) {
  // The database reports an unknown name or an unreadable zone by throwing; both become nullptr
  // here.
  try {
    const date::time_zone* tz = date::locate_zone(name);
    // Reading one offset loads the zone's file now, so that later lookups cannot fail.
    tz->get_info(date::sys_seconds{});
    return std::make_shared<const Zone::Impl>(Zone::Impl{std::string(name), 0, tz});
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

Result<Zone> Zone::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return UTC();
  if (name == "Local") return Local();
  auto impl = LoadNamed(name);
  if (!impl) return Fail(Error::Kind(ErrorKind::kNotFound, "unknown time zone {}", name));
  return Zone(std::move(impl));
}

Zone Zone::Local() {
  // Worked out once, on the first call; a later change of TZ has no effect in this process.
  static const Zone local = [] {
    if (const char* env = std::getenv("TZ"); env != nullptr) {
      // TZ may carry a leading colon or be a path: ":/usr/share/zoneinfo/Europe/Berlin" is cut
      // down to "Europe/Berlin". A TZ that is set but empty or unknown gives UTC and does not fall
      // through to the system's zone.
      std::string_view name(env);
      if (name.starts_with(':')) name.remove_prefix(1);
      if (name.starts_with('/')) {
        if (auto at = name.rfind("/zoneinfo/"); at != std::string_view::npos) {
          name.remove_prefix(at + std::string_view("/zoneinfo/").size());
        }
      }
      if (name.empty() || name == "UTC") return UTC();
      auto impl = LoadNamed(name);
      return impl ? Zone(std::move(impl)) : UTC();
    }
    try {
      const date::time_zone* tz = date::current_zone();
      // Goes through LoadNamed so that the zone's data is read now; if any of this fails, the
      // result is UTC.
      if (auto impl = LoadNamed(tz->name())) return Zone(std::move(impl));
    } catch (const std::exception&) {
    }
    return UTC();
  }();
  return local;
}

const std::string& Zone::Name() const { return impl().name; }

bool Zone::IsFixed() const { return impl().tz == nullptr; }

int Zone::OffsetAt(std::int64_t unix_seconds) const {
  const Impl& z = impl();
  if (z.tz == nullptr) return z.offset;
  return static_cast<int>(
      z.tz->get_info(date::sys_seconds{std::chrono::seconds{unix_seconds}}).offset.count());
}

int Zone::OffsetForLocal(std::int64_t local_seconds) const {
  const Impl& z = impl();
  if (z.tz == nullptr) return z.offset;
  // `first` is the only offset of a unique time, and the one before the transition in a gap or
  // an overlap.
  const auto info = z.tz->get_info(date::local_seconds{std::chrono::seconds{local_seconds}});
  // In a gap this moves the time forward: 02:30 in Berlin on 2024-03-31 does not exist, is taken
  // at +1h as 01:30 UTC and so reads 03:30. In an overlap it picks the earlier of the two
  // instants.
  return static_cast<int>(info.first.offset.count());
}

bool operator==(const Zone& a, const Zone& b) {
  const Zone::Impl& x = a.impl();
  const Zone::Impl& y = b.impl();
  // The name counts, so Fixed(0) differs from UTC() although their offsets agree, and two names of
  // one database zone differ as well.
  return x.name == y.name && x.tz == y.tz && x.offset == y.offset;
}

// ---- Time ----

namespace {

struct Civil {
  std::int64_t year;
  int month, day, hour, minute, second;
  std::int64_t days;  // since 1970-01-01 in the zone
};

Civil CivilOf(std::int64_t unix_seconds, int offset) {
  const std::int64_t local = unix_seconds + offset;
  // Flooring keeps secs in [0, 86400) before 1970 too: second -1 at offset 0 is day -1 and 86399
  // seconds, 1969-12-31 23:59:59.
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  const std::int64_t secs = local - days * kSecondsPerDay;
  const CivilDate d = CivilFromDays(days);
  return {d.year,
          d.month,
          d.day,
          static_cast<int>(secs / 3600),
          static_cast<int>(secs / 60 % 60),
          static_cast<int>(secs % 60),
          days};
}

}  // namespace

Time Time::Unix(std::int64_t sec, std::int64_t nsec, const Zone& zone) {
  // Outside input (a stored "time" cell) can be any int64. Saturating at half the int64 range
  // leaves room for zone offsets and durations added later, so nothing downstream overflows.
  constexpr i128 kFirst = std::numeric_limits<std::int64_t>::min() / 2;
  constexpr i128 kLast = std::numeric_limits<std::int64_t>::max() / 2;
  // Summed in 128 bits, because sec may already be at an end of its range when the carry is added.
  // Unix(0, -1) becomes second -1 with 999999999 nanoseconds.
  const i128 unix = i128{sec} + FloorDiv(nsec, kNanosPerSecond);
  nsec = FloorMod(nsec, kNanosPerSecond);
  if (unix < kFirst) return Time(static_cast<std::int64_t>(kFirst) + kUnixToInternal, 0, zone);
  if (unix > kLast)
    return Time(static_cast<std::int64_t>(kLast) + kUnixToInternal, kNanosPerSecond - 1, zone);
  return Time(static_cast<std::int64_t>(unix) + kUnixToInternal, static_cast<std::int32_t>(nsec),
              zone);
}

Time Time::FromSys(std::chrono::system_clock::time_point tp, const Zone& zone) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  // The whole count goes in as nanoseconds, and Unix splits it, correctly for negative counts too.
  return Unix(0, ns.count(), zone);
}

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec,
                const Zone& zone) {
  std::int64_t y = year, mo = std::int64_t{month} - 1, d = day, h = hour, mi = min, s = sec,
               ns = nsec;
  Normalise(y, mo, 12);
  // From the smallest unit up, as each step may push a carry into the next; another order would
  // leave a field out of range. Days are not reduced here, since month lengths differ.
  Normalise(s, ns, kNanosPerSecond);
  Normalise(mi, s, 60);
  Normalise(h, mi, 60);
  Normalise(d, h, 24);
  // Counting from the first of the month lets any day number roll over: month 14, day 31 of 2023
  // is February 31 of 2024, which becomes March 2, and day 0 is the last day of the month before.
  const std::int64_t days = DaysFromCivil(y, mo + 1, 1) + d - 1;
  const std::int64_t local = days * kSecondsPerDay + h * 3600 + mi * 60 + s;
  const std::int64_t unix = local - zone.OffsetForLocal(local);
  return Time(unix + kUnixToInternal, static_cast<std::int32_t>(ns), zone);
}

std::int64_t Time::Unix() const { return sec_ - kUnixToInternal; }

// The nanoseconds always count forwards, so half a second before 1970 is second -1 plus 500 ms,
// giving -500.
std::int64_t Time::UnixMilli() const { return Saturate(i128{Unix()} * 1000 + nsec_ / 1'000'000); }

// An int64 of nanoseconds spans only about 292 years either side of 1970; times beyond that give
// the nearest end.
std::int64_t Time::UnixNano() const { return Saturate(i128{Unix()} * kNanosPerSecond + nsec_); }

std::chrono::system_clock::time_point Time::Sys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Duration(UnixNano())));
}

Time Time::In(const Zone& zone) const { return Time(sec_, nsec_, zone); }

int Time::Offset() const { return zone_.OffsetAt(Unix()); }

Time Time::Add(Duration d) const {
  // The remainder is never negative, so the sum stays below two seconds and at most one carry
  // follows. Adding -1 ns to nanosecond 5 gives 1000000004 with second -1, then nanosecond 4 of
  // the same second.
  std::int64_t sec = sec_, nsec = std::int64_t{nsec_} + FloorMod(d.count(), kNanosPerSecond);
  sec += FloorDiv(d.count(), kNanosPerSecond);
  Normalise(sec, nsec, kNanosPerSecond);
  return Time(sec, static_cast<std::int32_t>(nsec), zone_);
}

Duration Time::Sub(const Time& earlier) const {
  return Duration(
      Saturate((i128{sec_} - earlier.sec_) * kNanosPerSecond + (nsec_ - earlier.nsec_)));
}

Time Time::AddDate(int years, int months, int days) const {
  // Works on the wall clock, so adding a day keeps the hour across a daylight-saving change even
  // when that day has 23 or 25 hours. January 31 plus one month rolls over into March.
  const Civil c = CivilOf(Unix(), Offset());
  return Date(static_cast<int>(c.year + years), c.month + months, c.day + days, c.hour, c.minute,
              c.second, nsec_, zone_);
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  // Multiples of d are counted from the start of year 1 in UTC, not from 1970 or local midnight:
  // 24 hours cut to UTC midnight, seven days to a Monday. StartOfDay is the one that follows the
  // zone.
  const i128 total = i128{sec_} * kNanosPerSecond + nsec_;
  i128 rem = total % d.count();
  // Before year 1 the remainder is negative; without this the result would be later than the time
  // itself.
  if (rem < 0) rem += d.count();
  const i128 t = total - rem;
  i128 sec = t / kNanosPerSecond, nsec = t % kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  }
  return Time(static_cast<std::int64_t>(sec), static_cast<std::int32_t>(nsec), zone_);
}

Time Time::StartOfDay() const {
  const Civil c = CivilOf(Unix(), Offset());
  // Where a clock change skips midnight, Date applies the offset from before it, so the day begins
  // at the first instant after the gap.
  return Date(static_cast<int>(c.year), c.month, c.day, 0, 0, 0, 0, zone_);
}

// Each of these getters looks up the offset and splits the time afresh; code that needs several
// fields calls CivilOf once.
int Time::Year() const { return static_cast<int>(CivilOf(Unix(), Offset()).year); }
int Time::Month() const { return CivilOf(Unix(), Offset()).month; }
int Time::Day() const { return CivilOf(Unix(), Offset()).day; }
int Time::Hour() const { return CivilOf(Unix(), Offset()).hour; }
int Time::Minute() const { return CivilOf(Unix(), Offset()).minute; }
int Time::Second() const { return CivilOf(Unix(), Offset()).second; }

int Time::Weekday() const {
  // 1970-01-01 was a Thursday.
  return static_cast<int>(FloorMod(CivilOf(Unix(), Offset()).days + 4, 7));
}

int Time::YearDay() const {
  const Civil c = CivilOf(Unix(), Offset());
  return static_cast<int>(c.days - DaysFromCivil(c.year, 1, 1) + 1);
}

namespace {

std::string WriteRFC3339(const Time& t, bool with_fraction) {
  const int offset = t.Offset();
  const Civil c = CivilOf(t.Unix(), offset);
  std::string out;
  // The sign is written apart because a width of four would count it as one of the digits.
  if (c.year < 0) out += '-';
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}",
                 c.year < 0 ? -c.year : c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (with_fraction && t.Nanosecond() != 0) {
    std::string frac = fmt::format("{:09d}", t.Nanosecond());
    // 120000000 becomes "12". Zero must not get here: every digit would be erased and a bare point
    // left.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (offset == 0) return out + 'Z';
  const int minutes = offset / 60;
  fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", minutes < 0 ? '-' : '+',
                 std::abs(minutes) / 60, std::abs(minutes) % 60);
  return out;
}

// A cursor over RFC 3339 text.
struct Reader {
  // What is still unread. A failed read may leave the cursor moved, since Digits consumes its
  // digits before it compares them with the maximum, so callers give up at the first failure.
  std::string_view s;

  bool Char(char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  }
  bool OneOf(std::string_view cs, char* got = nullptr) {
    if (s.empty() || cs.find(s.front()) == std::string_view::npos) return false;
    if (got != nullptr) *got = s.front();
    s.remove_prefix(1);
    return true;
  }
  // Exactly n digits, at most `max`.
  bool Digits(int n, int max, int& out) {
    if (s.size() < static_cast<std::size_t>(n)) return false;
    out = 0;
    for (int i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return out <= max;
  }
};

}  // namespace

std::string Time::FormatRFC3339Nano() const { return WriteRFC3339(*this, true); }
std::string Time::FormatRFC3339() const { return WriteRFC3339(*this, false); }

namespace {

std::string CompactOffset(int offset) {
  // Minutes are the finest unit written: 19800 seconds is 330 minutes, "+0530".
  const int minutes = std::abs(offset) / 60;
  return fmt::format("{}{:02d}{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

}  // namespace

std::string Time::ZoneAbbreviation() const {
  // A database zone's abbreviation depends on the instant, such as CET or CEST; a fixed zone
  // without a name shows its offset instead.
  const Zone::Impl& z = zone_.impl();
  if (z.tz != nullptr)
    return z.tz->get_info(date::sys_seconds{std::chrono::seconds{Unix()}}).abbrev;
  return z.name.empty() ? CompactOffset(z.offset) : z.name;
}

std::string Time::FormatLong() const {
  // The RFC 3339 text already has the date, the time and the shortest fraction.
  std::string out = FormatRFC3339Nano();
  const std::size_t t = out.find('T');
  out[t] = ' ';
  // The search starts after the date so that its hyphens are not taken for the zone's sign.
  // "2024-05-01T10:00:00.5+02:00" is cut to "2024-05-01 10:00:00.5" before the offset and
  // abbreviation are added.
  out.erase(out.find_first_of("Z+-", t));
  return out + ' ' + CompactOffset(Offset()) + ' ' + ZoneAbbreviation();
}

std::optional<Time> ParseCivilTime(std::string_view text, const CivilLayout& layout) {
  Reader r{text};
  int year, month, day, hour, min, sec, nsec = 0;
  // The order matters: a field is read only after its Digits call has set it, and DaysIn needs a
  // month already checked. Second 60 and hour 24 are refused.
  bool ok = r.Digits(4, 9999, year) && r.Char('-') && r.Digits(2, 12, month) && month >= 1 &&
            r.Char('-') && r.Digits(2, 31, day) && day >= 1 && day <= DaysIn(month, year) &&
            r.OneOf(layout.date_time) && r.Digits(2, 23, hour) && r.Char(':') &&
            r.Digits(2, 59, min) && r.Char(':') && r.Digits(2, 59, sec);
  if (ok && r.OneOf(".,")) {
    int digits = 0;
    while (!r.s.empty() && r.s.front() >= '0' && r.s.front() <= '9') {
      // Digits past the ninth are read but dropped, so the fraction is cut and not rounded. For
      // ".5" the loop below multiplies 5 by ten eight times, giving 500000000.
      if (digits++ < 9) nsec = nsec * 10 + (r.s.front() - '0');
      r.s.remove_prefix(1);
    }
    ok = digits > 0;
    for (; digits < 9; ++digits) nsec *= 10;
  }
  if (ok && layout.blank_before_zone) ok = r.Char(' ');
  int offset = 0;
  char sign = 0;
  if (ok && !r.Char('Z')) {
    int oh, om;
    // A colon is either required or refused, as the layout says; text that ends without a zone
    // fails here.
    ok = r.OneOf("+-", &sign) && r.Digits(2, 23, oh) && (!layout.zone_colon || r.Char(':')) &&
         r.Digits(2, 59, om);
    if (ok) offset = (sign == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }
  // Anything left after the zone makes the whole text invalid.
  if (!ok || !r.s.empty()) return std::nullopt;
  // A zero offset, however written, becomes UTC itself, so the result's zone equals Zone::UTC().
  const Zone zone = offset == 0 ? Zone::UTC() : Zone::Fixed(offset);
  return Time::Date(year, month, day, hour, min, sec, nsec, zone);
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  if (auto t = ParseCivilTime(text, CivilLayout{})) return *t;
  return Fail(Error::Kind(ErrorKind::kInvalid, "cannot parse {} as RFC 3339 time", Quote(text)));
}

}  // namespace base
