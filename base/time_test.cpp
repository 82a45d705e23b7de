/*
 * Checks zones and times against literal values: a test builds a Time from fields, a Unix count or
 * an RFC 3339 text, moves or converts it, and compares the text it writes back, its fields or a
 * difference. Comparing the text matters because == on Time looks at the instant only, so a wrong
 * offset or zone would pass it unseen. Most tests loop over a local table of cases. The tests on
 * named zones need the system's time-zone database, and the local-zone test also changes TZ, which
 * it puts back at the end.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>

namespace base {
namespace {

using namespace std::chrono_literals;

// Dereferences the load without a check, so the tests that call it rely on a database that holds
// Europe/Oslo.
Zone Oslo() { return *Zone::Load("Europe/Oslo"); }

TEST(Zone, LoadKeepsTheNameAsGiven) {
  // Europe/Kiev is a link to Europe/Kyiv; the name given is the one kept.
  for (std::string_view name : {"Europe/Oslo", "Europe/Kiev", "Etc/UTC", "America/New_York"}) {
    // Names the failing case in the output, which matters because a failed ASSERT below leaves the
    // whole test and the later names go untried.
    SCOPED_TRACE(name);
    auto z = Zone::Load(name);
    ASSERT_TRUE(z.has_value());
    EXPECT_EQ(z->Name(), name);
    // Holds for Etc/UTC too: it is loaded from the database, so it does not count as fixed
    // although its offset is zero, unlike the built-in "UTC".
    EXPECT_FALSE(z->IsFixed());
  }
  // The link and its target keep different names, so the zones themselves cannot be compared for
  // shared rules; their offsets at one instant in November 2023 are compared instead.
  EXPECT_EQ(Zone::Load("Europe/Kiev")->OffsetAt(1'700'000'000),
            Zone::Load("Europe/Kyiv")->OffsetAt(1'700'000'000));
  EXPECT_EQ(*Zone::Load(""), Zone::UTC());
  EXPECT_EQ(*Zone::Load("UTC"), Zone::UTC());
  EXPECT_EQ(Zone::UTC().Name(), "UTC");
  EXPECT_EQ(*Zone::Load("Local"), Zone::Local());
}

TEST(Zone, LoadRejectsNamesOutsideTheDatabase) {
  // Besides an unknown city, the names cover two that are file paths and one that differs from a
  // real zone only in case. A file existing at the path must not be enough to make the name a
  // zone.
  for (std::string_view name :
       {"Nowhere/City", "../../etc/passwd", "/etc/localtime", "europe/oslo"}) {
    SCOPED_TRACE(name);
    auto z = Zone::Load(name);
    ASSERT_FALSE(z.has_value());
    EXPECT_TRUE(z.error().Is(ErrorKind::kNotFound));
    EXPECT_EQ(z.error().Text(), fmt::format("unknown time zone {}", name));
  }
}

TEST(Zone, FixedAndEquality) {
  Zone plus1 = Zone::Fixed(3600);
  EXPECT_TRUE(plus1.IsFixed());
  EXPECT_EQ(plus1.Name(), "");
  EXPECT_EQ(plus1.OffsetAt(0), 3600);
  EXPECT_EQ(plus1, Zone::Fixed(3600));
  EXPECT_NE(plus1, Zone::Fixed(7200));
  // Zone equality includes the name: both have offset zero, but the fixed zone is unnamed and the
  // other is called "UTC". Two Time values in these zones can still be equal.
  EXPECT_NE(Zone::Fixed(0), Zone::UTC());
  EXPECT_EQ(Oslo(), Oslo());
  EXPECT_NE(Oslo(), *Zone::Load("Europe/Berlin"));
}

// The local zone is looked up once per process, so each case runs in a fresh one.
TEST(ZoneDeathTest, LocalFollowsTZ) {
  // The threadsafe style starts the test program anew for each death test. A plain fork would
  // inherit a local zone the parent had already looked up, and the changed TZ would then have no
  // effect.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::optional<std::string_view> tz;
    std::string_view name;
  };
  const char* saved = std::getenv("TZ");
  // Copies the value into a string, since the pointer from getenv need not stay valid once setenv
  // changes the variable.
  const std::optional<std::string> before =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  for (auto [tz, name] :
       {Case{":Asia/Tokyo", "Asia/Tokyo"}, Case{"/usr/share/zoneinfo/Asia/Kolkata", "Asia/Kolkata"},
        Case{"", "UTC"}, Case{"Nowhere/City", "UTC"}}) {
    SCOPED_TRACE(tz.value_or("(unset)"));
    if (tz) setenv("TZ", std::string(*tz).c_str(), 1);
    // The child reports the comparison through its exit code, because a failed expectation inside
    // it would not be counted by the parent process.
    EXPECT_EXIT(std::exit(Zone::Local().Name() == name ? 0 : 1), testing::ExitedWithCode(0), "");
  }
  // The last case above left TZ set to an unknown zone, so it has to go before the fallback can be
  // observed.
  unsetenv("TZ");
  // Without TZ the zone comes from /etc/localtime and is one the database knows.
  EXPECT_EXIT(std::exit(Zone::Load(Zone::Local().Name()).has_value() ? 0 : 1),
              testing::ExitedWithCode(0), "");
  // Needed only when TZ was set at the start; otherwise the unsetenv above has already brought
  // back the original state.
  if (before) setenv("TZ", before->c_str(), 1);
}

TEST(Time, ZeroTimeIsRepresentable) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  // The first day of year 1 lies 719,162 days before 1970, and 719,162 * 86,400 s = 62,135,596,800
  // s.
  EXPECT_EQ(zero.Unix(), -62'135'596'800);
  EXPECT_EQ(zero.Year(), 1);
  EXPECT_EQ(zero.Weekday(), 1);  // a Monday
  EXPECT_TRUE(Time::Date(1, 1, 1, 0, 0, 0, 0, Zone::UTC()).IsZero());
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // The instant stays zero in any zone; only its civil reading changes.
  EXPECT_TRUE(zero.In(Oslo()).IsZero());
  // Year 1 lies long before standard time, so the zone's earliest offset applies, a local mean
  // time 43 minutes east: the instant 00:00 UTC reads as 00:43.
  EXPECT_EQ(zero.In(Oslo()).FormatRFC3339(), "0001-01-01T00:43:00+00:43");
  // 64-bit nanosecond clocks cannot hold it: they saturate instead of overflowing.
  EXPECT_EQ(zero.UnixNano(), std::numeric_limits<std::int64_t>::min());
  // IsZero means the start of year 1, not a Unix count of zero, which is 1970.
  EXPECT_FALSE(Time::Unix(0).IsZero());
}

TEST(Time, DateNormalisesOutOfRangeFields) {
  struct Case {
    int y, mo, d, h, mi, s, ns;
    std::string_view want;
  };
  // Fields carry in both directions and across units. Month 0 of 2024 is December 2023, so month
  // -11 is January 2023. Day 0 of March depends on the leap year: the 29th in 2024, the 28th in
  // 2023. Minus one nanosecond borrows through second, minute, hour, day and month into the
  // previous year.
  for (auto c : {
           Case{2024, 13, 1, 0, 0, 0, 0, "2025-01-01T00:00:00Z"},
           Case{2024, 0, 1, 0, 0, 0, 0, "2023-12-01T00:00:00Z"},
           Case{2024, 3, 0, 0, 0, 0, 0, "2024-02-29T00:00:00Z"},
           Case{2023, 3, 0, 0, 0, 0, 0, "2023-02-28T00:00:00Z"},
           Case{2024, 2, 30, 0, 0, 0, 0, "2024-03-01T00:00:00Z"},
           Case{2024, 1, 1, 25, 0, 0, 0, "2024-01-02T01:00:00Z"},
           Case{2024, 1, 1, 0, -1, 0, 0, "2023-12-31T23:59:00Z"},
           Case{2024, 1, 1, 0, 0, 90, 0, "2024-01-01T00:01:30Z"},
           Case{2024, 1, 1, 0, 0, 0, 1'500'000'000, "2024-01-01T00:00:01.5Z"},
           Case{2024, 1, 1, 0, 0, 0, -1, "2023-12-31T23:59:59.999999999Z"},
           Case{2024, -11, 1, 0, 0, 0, 0, "2023-01-01T00:00:00Z"},
       }) {
    Time t = Time::Date(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns, Zone::UTC());
    EXPECT_EQ(t.FormatRFC3339Nano(), c.want) << c.y << "-" << c.mo << "-" << c.d;
  }
}

TEST(Time, CivilFields) {
  Time t = Time::Date(2024, 3, 5, 14, 7, 9, 250'000'000, Zone::Fixed(3600));
  EXPECT_EQ(t.Year(), 2024);
  EXPECT_EQ(t.Month(), 3);
  EXPECT_EQ(t.Day(), 5);
  EXPECT_EQ(t.Hour(), 14);
  EXPECT_EQ(t.Minute(), 7);
  EXPECT_EQ(t.Second(), 9);
  EXPECT_EQ(t.Nanosecond(), 250'000'000);
  EXPECT_EQ(t.Weekday(), 2);  // Tuesday
  // 31 days of January, 29 of February in a leap year, and 5 of March make 65; counting starts at
  // 1.
  EXPECT_EQ(t.YearDay(), 65);
  EXPECT_EQ(t.Offset(), 3600);
  EXPECT_EQ(t.UTC().Hour(), 13);
  EXPECT_EQ(Time::Date(2024, 12, 31, 0, 0, 0, 0, Zone::UTC()).YearDay(), 366);
  // The same instant compares equal whatever its zone.
  EXPECT_EQ(t, t.UTC());
  EXPECT_EQ(t, t.In(Oslo()));
}

TEST(Time, UnixAndSystemClockConversions) {
  Time t = Time::Unix(1'709'647'629, 250'000'000);
  EXPECT_EQ(t.FormatRFC3339Nano(), "2024-03-05T14:07:09.25Z");
  EXPECT_EQ(t.Unix(), 1'709'647'629);
  EXPECT_EQ(t.UnixMilli(), 1'709'647'629'250);
  EXPECT_EQ(t.UnixNano(), 1'709'647'629'250'000'000);
  // A quarter of a second survives the round trip even where the system clock ticks in
  // microseconds rather than nanoseconds.
  EXPECT_EQ(Time::FromSys(t.Sys()), t);
  // A negative nanosecond part borrows a second, so that the stored part stays within
  // 0..999,999,999.
  EXPECT_EQ(Time::Unix(1, -1), Time::Unix(0, 999'999'999));
  Time before_epoch = Time::FromSys(std::chrono::system_clock::time_point(-1500ms));
  // Minus 1.5 s must round down, not toward zero: it becomes second -2 plus 500,000,000 ns, which
  // reads as 58.5 seconds.
  EXPECT_EQ(before_epoch.FormatRFC3339Nano(), "1969-12-31T23:59:58.5Z");
  EXPECT_EQ(Time::FromSys(t.Sys(), Oslo()).Location(), Oslo());
  // Any int64 is accepted: the ends saturate, and reading or moving them back overflows nothing.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  Time late = Time::Unix(kMax, kMax), early = Time::Unix(kMin, kMin);
  // The seconds stop at half the 64-bit range, with the nanoseconds at their maximum. That leaves
  // room to shift between the 1970 and year 1 origins and to add a zone offset without overflow.
  EXPECT_EQ(late, Time::Unix(kMax / 2, 999'999'999));
  EXPECT_EQ(early, Time::Unix(kMin / 2));
  EXPECT_LT(early, late);
  EXPECT_EQ(late.UnixNano(), kMax);
  EXPECT_EQ(early.UnixNano(), kMin);
  EXPECT_EQ(late.Add(-1s).Unix(), kMax / 2 - 1);
  // The negative offset pushes the civil reading below the earliest instant. Only a plausible day
  // is asked for, as the point is that the calculation stays in range.
  EXPECT_GE(early.In(Zone::Fixed(-36000)).Day(), 1);
}

TEST(Time, AddAndSub) {
  Time t = Time::Date(2024, 3, 5, 14, 0, 0, 0, Zone::UTC());
  EXPECT_EQ(t.Add(90min).FormatRFC3339(), "2024-03-05T15:30:00Z");
  EXPECT_EQ(t.Add(-1ns).FormatRFC3339Nano(), "2024-03-05T13:59:59.999999999Z");
  // Sub subtracts its argument and keeps the sign, so an earlier time minus a later one is
  // negative.
  EXPECT_EQ(t.Add(-1ns).Sub(t), -1ns);
  EXPECT_EQ(t.Add(36h).Sub(t), 36h);
  EXPECT_TRUE(t.Add(1ns).After(t));
  EXPECT_TRUE(t.Before(t.Add(1ns)));
  // Beyond about 292 years a Duration cannot hold the difference.
  Time far = Time::Date(9999, 1, 1, 0, 0, 0, 0, Zone::UTC());
  // The two are some 9,998 years apart, and the sign decides which end of the range is given.
  EXPECT_EQ(Time().Sub(far), Duration::min());
  EXPECT_EQ(far.Sub(Time()), Duration::max());
}

TEST(Time, TruncateCountsFromTheZeroTime) {
  struct Case {
    std::string_view in;
    Duration d;
    std::string_view want;
  };
  // Truncation works on the instant, and the zone only affects how the result reads. 10:45+05:30
  // is 05:15Z, which goes down to 05:00Z and reads 10:30. In the 24h case 00:30+01:00 is 23:30Z of
  // the day before, which goes down to 00:00Z and reads 01:00 on 4 March; local midnight is
  // StartOfDay's work.
  for (auto [in, d, want] : {
           Case{"2024-03-05T14:37:09.5+01:00", 1h, "2024-03-05T14:00:00+01:00"},
           // Hours truncate on UTC boundaries, also in a half-hour zone.
           Case{"2024-03-05T10:45:00+05:30", 1h, "2024-03-05T10:30:00+05:30"},
           Case{"2024-03-05T00:30:00+01:00", 24h, "2024-03-04T01:00:00+01:00"},
           Case{"2024-03-05T14:37:09.123456789Z", 1ms, "2024-03-05T14:37:09.123Z"},
           Case{"2024-03-05T14:37:09.5Z", 0s, "2024-03-05T14:37:09.5Z"},
           Case{"2024-03-05T14:37:09.5Z", -1s, "2024-03-05T14:37:09.5Z"},
       }) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Time::ParseRFC3339(in)->Truncate(d).FormatRFC3339Nano(), want);
  }
}

TEST(Time, FormatsRFC3339WithTheShortestFraction) {
  struct Case {
    Time t;
    std::string_view nano, plain;
  };
  // Trailing zeros of the fraction are dropped, so 250,000,000 ns gives .25, while 1 ns needs nine
  // digits. The plain form cuts the fraction off. The offset of -19,800 s checks that the sign
  // covers hours and minutes together, giving -05:30.
  for (auto [t, nano, plain] : {
           Case{Time::Date(2024, 3, 5, 14, 7, 9, 250'000'000, Zone::Fixed(3600)),
                "2024-03-05T14:07:09.25+01:00", "2024-03-05T14:07:09+01:00"},
           Case{Time::Date(2024, 3, 5, 13, 7, 9, 0, Zone::UTC()), "2024-03-05T13:07:09Z",
                "2024-03-05T13:07:09Z"},
           Case{Time::Date(2024, 3, 5, 13, 7, 9, 1, Zone::UTC()), "2024-03-05T13:07:09.000000001Z",
                "2024-03-05T13:07:09Z"},
           Case{Time::Date(2024, 3, 5, 8, 0, 0, 0, Zone::Fixed(-(5 * 3600 + 30 * 60))),
                "2024-03-05T08:00:00-05:30", "2024-03-05T08:00:00-05:30"},
           Case{Time::Date(2024, 7, 1, 12, 0, 0, 0, Oslo()), "2024-07-01T12:00:00+02:00",
                "2024-07-01T12:00:00+02:00"},
           // Offset zero is written as Z in every zone.
           Case{Time::Date(2024, 1, 15, 12, 0, 0, 0, *Zone::Load("Europe/London")),
                "2024-01-15T12:00:00Z", "2024-01-15T12:00:00Z"},
           Case{Time::Date(2024, 1, 15, 12, 0, 0, 0, Zone::Fixed(0)), "2024-01-15T12:00:00Z",
                "2024-01-15T12:00:00Z"},
       }) {
    EXPECT_EQ(t.FormatRFC3339Nano(), nano);
    EXPECT_EQ(t.FormatRFC3339(), plain);
  }
}

TEST(Time, ParsesRFC3339) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> out;  // written back; nullopt: refused
  };
  // The reader accepts a lower-case t, a comma before the fraction and a tenth digit, which it
  // drops. Unlike Date it does not normalise: 2023-02-29 is refused rather than read as 1 March.
  // Second 60, an offset without its colon, a point with no digits after it and text after the Z
  // are refused too.
  for (auto [in, out] : {
           Case{"2024-01-02T10:00:00Z", "2024-01-02T10:00:00Z"},
           Case{"2024-01-02T10:00:00.123456789+01:00", "2024-01-02T10:00:00.123456789+01:00"},
           Case{"2024-01-02T10:00:00.5-05:30", "2024-01-02T10:00:00.5-05:30"},
           Case{"2024-01-02t10:00:00,25Z", "2024-01-02T10:00:00.25Z"},
           Case{"2024-01-02T10:00:00.1234567891Z", "2024-01-02T10:00:00.123456789Z"},
           Case{"2024-01-02T10:00:00+00:00", "2024-01-02T10:00:00Z"},
           Case{"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
           Case{"2024-01-02T10:00:00", std::nullopt},
           Case{"2024-01-02T25:00:00Z", std::nullopt},
           Case{"2024-01-02T10:60:00Z", std::nullopt},
           Case{"2024-01-02T10:00:60Z", std::nullopt},
           Case{"2023-02-29T10:00:00Z", std::nullopt},
           Case{"2024-04-31T10:00:00Z", std::nullopt},
           Case{"2024-13-01T10:00:00Z", std::nullopt},
           Case{"2024-00-01T10:00:00Z", std::nullopt},
           Case{"2024-01-00T10:00:00Z", std::nullopt},
           Case{"2024-01-02T10:00:00.Z", std::nullopt},
           Case{"2024-01-02T10:00:00+0100", std::nullopt},
           Case{"2024-01-02T10:00:00+01:60", std::nullopt},
           Case{"2024-01-02T10:00:00+24:00", std::nullopt},
           Case{"2024-01-02 10:00:00Z", std::nullopt},
           Case{"2024-1-02T10:00:00Z", std::nullopt},
           Case{"2024-01-02T10:00:00Zx", std::nullopt},
           Case{"", std::nullopt},
       }) {
    SCOPED_TRACE(in);
    auto t = Time::ParseRFC3339(in);
    // Must stop on a mismatch, since the branches below read the value or the error that this line
    // has established.
    ASSERT_EQ(t.has_value(), out.has_value());
    if (out) {
      EXPECT_EQ(t->FormatRFC3339Nano(), *out);
    } else {
      EXPECT_TRUE(t.error().Is(ErrorKind::kInvalid));
    }
  }
}

TEST(Time, ParseKeepsTheOffsetAsRead) {
  Time t = *Time::ParseRFC3339("2024-07-01T12:00:00+01:00");
  EXPECT_TRUE(t.Location().IsFixed());
  EXPECT_EQ(t.Offset(), 3600);  // not the +02:00 a named zone would have in July
  EXPECT_EQ(t.Hour(), 12);
  EXPECT_EQ(t, Time::Date(2024, 7, 1, 11, 0, 0, 0, Zone::UTC()));
  // "Z" yields the zone named "UTC" and not an unnamed fixed zone of offset zero, which would
  // compare unequal.
  EXPECT_EQ(Time::ParseRFC3339("2024-07-01T12:00:00Z")->Location(), Zone::UTC());
}

TEST(Time, ParseErrorQuotesTheText) {
  auto t = Time::ParseRFC3339("2024-01-02\n\"x\"");
  ASSERT_FALSE(t.has_value());
  // In the raw string the backslashes are literal: the newline is shown as \x0a and the inner
  // quotes are escaped, so the message stays on one line.
  EXPECT_EQ(t.error().Text(), R"(cannot parse "2024-01-02\x0a\"x\"" as RFC 3339 time)");
}

// Daylight saving in Europe/Oslo: 2024-03-31 02:00 springs to 03:00, 2024-10-27 03:00 falls back
// to 02:00.
TEST(Time, OsloDaysAcrossDaylightSaving) {
  struct Case {
    std::string_view at;  // some time of the day
    std::string_view midnight, next_midnight;
    Duration length;
  };
  for (auto c : {
           Case{"2024-03-31T12:00:00+02:00", "2024-03-31T00:00:00+01:00",
                "2024-04-01T00:00:00+02:00", 23h},
           Case{"2024-10-27T23:30:00+01:00", "2024-10-27T00:00:00+02:00",
                "2024-10-28T00:00:00+01:00", 25h},
           Case{"2024-06-10T00:00:00+02:00", "2024-06-10T00:00:00+02:00",
                "2024-06-11T00:00:00+02:00", 24h},
           // Just after midnight UTC but still the evening before in Oslo.
           Case{"2024-01-01T23:30:00Z", "2024-01-02T00:00:00+01:00", "2024-01-03T00:00:00+01:00",
                24h},
       }) {
    SCOPED_TRACE(c.at);
    // Parsing gives a fixed offset, which knows no daylight saving; without the move to Oslo each
    // of these days would last 24 hours.
    Time t = Time::ParseRFC3339(c.at)->In(Oslo());
    Time midnight = t.StartOfDay();
    // AddDate moves the civil date and then looks up the offset again. Adding 24 hours to midnight
    // of 31 March would land on 01:00 of 1 April instead.
    Time next = midnight.AddDate(0, 0, 1);
    EXPECT_EQ(midnight.FormatRFC3339(), c.midnight);
    EXPECT_EQ(next.FormatRFC3339(), c.next_midnight);
    EXPECT_EQ(next.Sub(midnight), c.length);
    EXPECT_EQ(midnight.Location().Name(), "Europe/Oslo");
  }
}

TEST(Time, OsloSameHourTomorrow) {
  struct Case {
    std::string_view today, tomorrow;
    Duration between;
  };
  // The first case runs from 09:00Z to 08:00Z the next day, hence 23 hours. For the skipped 02:30,
  // the old offset +01:00 gives 01:30Z, which lies after the change at 01:00Z and so reads
  // 03:30+02:00.
  for (auto [today, tomorrow, between] : {
           Case{"2024-03-30T10:00:00+01:00", "2024-03-31T10:00:00+02:00", 23h},
           Case{"2024-10-26T10:00:00+02:00", "2024-10-27T10:00:00+01:00", 25h},
           // The hour that is skipped tomorrow takes the offset before the change.
           Case{"2024-03-30T02:30:00+01:00", "2024-03-31T03:30:00+02:00", 24h},
           // The hour that comes twice tomorrow gives its first occurrence.
           Case{"2024-10-26T02:30:00+02:00", "2024-10-27T02:30:00+02:00", 24h},
       }) {
    SCOPED_TRACE(today);
    Time t = Time::ParseRFC3339(today)->In(Oslo());
    Time next = t.AddDate(0, 0, 1);
    EXPECT_EQ(next.FormatRFC3339(), tomorrow);
    EXPECT_EQ(next.Sub(t), between);
  }
}

TEST(Time, OsloGapOverlapAndElapsedHours) {
  const Zone oslo = Oslo();
  EXPECT_EQ(Time::Date(2024, 3, 31, 2, 30, 0, 0, oslo).FormatRFC3339(),
            "2024-03-31T03:30:00+02:00");
  // 02:30 occurs twice that night; the earlier offset +02:00 makes it 00:30Z, half an hour before
  // the clocks go back.
  EXPECT_EQ(Time::Date(2024, 10, 27, 2, 30, 0, 0, oslo).FormatRFC3339(),
            "2024-10-27T02:30:00+02:00");
  // Adding elapsed time walks through the change in civil time.
  Time before = Time::Date(2024, 3, 31, 1, 30, 0, 0, oslo);
  EXPECT_EQ(before.Add(1h).FormatRFC3339(), "2024-03-31T03:30:00+02:00");
  Time fall = Time::Date(2024, 10, 27, 2, 30, 0, 0, oslo);
  // One elapsed hour leads from 00:30Z to 01:30Z, the second 02:30 of the night, so the civil hour
  // stays 2 and only the offset tells the two apart.
  EXPECT_EQ(fall.Add(1h).FormatRFC3339(), "2024-10-27T02:30:00+01:00");
  EXPECT_EQ(fall.Add(1h).Hour(), 2);
  // Month arithmetic keeps the civil time and normalises the day.
  EXPECT_EQ(Time::Date(2024, 1, 31, 12, 0, 0, 0, oslo).AddDate(0, 1, 0).FormatRFC3339(),
            "2024-03-02T12:00:00+01:00");
  // 2025 has no 29 February, so the date rolls forward to 1 March instead of being held at the
  // 28th.
  EXPECT_EQ(Time::Date(2024, 2, 29, 12, 0, 0, 0, oslo).AddDate(1, 0, 0).FormatRFC3339(),
            "2025-03-01T12:00:00+01:00");
}

TEST(Time, LongFormNamesTheZone) {
  struct Case {
    Time t;
    std::string_view text;
  };
  // This form writes a zero offset as +0000, not Z, and leaves out the colon. A fixed zone has no
  // abbreviation, so its offset appears twice, as in "-0530 -0530".
  for (const auto& c : {
           Case{Time::Date(2024, 3, 5, 10, 15, 30, 700'000'000, Oslo()),
                "2024-03-05 10:15:30.7 +0100 CET"},
           Case{Time::Date(2024, 7, 5, 10, 15, 30, 0, Oslo()), "2024-07-05 10:15:30 +0200 CEST"},
           Case{Time::Date(2024, 3, 5, 10, 0, 0, 1, Zone::UTC()),
                "2024-03-05 10:00:00.000000001 +0000 UTC"},
           Case{Time::Date(2024, 3, 5, 10, 0, 0, 0, Zone::Fixed(-(5 * 3600 + 30 * 60))),
                "2024-03-05 10:00:00 -0530 -0530"},
           Case{Time(), "0001-01-01 00:00:00 +0000 UTC"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.t.FormatLong(), c.text);
  }
}

}  // namespace
}  // namespace base
