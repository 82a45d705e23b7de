/*
 * Covers the charging schedules from their JSON form to the departure they yield. The departure
 * tests build a schedule with Weekdays, pass a start time through departureSchedule and mostly
 * compare the formatted result, so the zone offset is checked along with the instant. The
 * remaining tests cover the lookup by device id, the two numbers for Sunday and the overlap of
 * charging windows. Expected dates rest on the calendar of March 2024, where the 5th is a Tuesday
 * and the 10th a Sunday.
 */
#include "internal/priceguard/charging_schedule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/priceguard/testing/fixtures.h"

namespace loadwarden::priceguard {
namespace {

TEST(ChargingSchedules, KeepsANullEntryAndWritesEveryKey) {
  auto read = base::json::Read<ChargingSchedules>(
      R"([{"device_id": 12, "schedules": [{"enabled": true, "days_of_week": [1, 7],
            "hour": 7, "guaranteed_hours": 4}]}, null, {"device_id": 13}])");
  ASSERT_TRUE(read) << read.error().Text();
  // The null keeps its place in the list, so the entry for device 13 stays at index 2.
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0],
            (ChargingSchedule{
                .DeviceID = 12,
                .Schedules = {
                    {.Enabled = true, .DaysOfWeek = {1, 7}, .Hour = 7, .GuaranteedHours = 4}}}));
  EXPECT_FALSE((*read)[1].has_value());
  // Device 13 was read without schedules and is written with an empty list: a missing key falls
  // back to the field's default, and writing leaves no key out.
  EXPECT_EQ(base::json::Write(*read),
            R"([{"device_id":12,"schedules":[{"enabled":true,"days_of_week":[1,7],"hour":7,)"
            R"("guaranteed_hours":4}]},null,{"device_id":13,"schedules":[]}])");
}

TEST(ChargingSchedules, RefusesADeviceIdBeyond32Bits) {
  // 4294967296 is 2 to the power of 32; cut to 32 bits it would become device 0, so the read has
  // to fail instead.
  EXPECT_FALSE(base::json::Read<ChargingSchedules>(R"([{"device_id": 4294967296}])"));
}

using base::Time;
using base::Zone;

using testing::Oslo;

// 2024-03-05 is a Tuesday.
Time At(int day, int hour, int min, const Zone& zone = Zone::UTC()) {
  // The hour and minute are wall time in `zone`, so the same arguments name different instants in
  // UTC and in Oslo.
  return Time::Date(2024, 3, day, hour, min, 0, 0, zone);
}

// By default a single enabled schedule that departs Monday to Friday at 07:00.
ChargingSchedule Weekdays(std::vector<std::int32_t> days = {1, 2, 3, 4, 5}, int hour = 7,
                          int guaranteed = 3) {
  return {.DeviceID = 12,
          .Schedules = {{.Enabled = true,
                         .DaysOfWeek = std::move(days),
                         .Hour = hour,
                         .GuaranteedHours = guaranteed}}};
}

std::string Departure(const ChargingSchedule& c, const Time& start) {
  auto d = c.departureSchedule(start);
  // A missing departure becomes the text "none", so the table below can hold both outcomes as
  // strings.
  return d ? d->DepartureTime.FormatRFC3339() : "none";
}

TEST(Departure, TheStartDayAtTheHourElseTheNextDayElseNone) {
  struct Case {
    const char* name;
    ChargingSchedule schedule;
    Time start;
    const char* departure;
  };
  // The 8th is a Friday and the 9th a Saturday. From the 9th at noon only Sunday is tried, so
  // Monday's departure is not found. In the last case 06:30 UTC is 07:30 in Oslo, which is past
  // the hour, so the departure moves to the 6th.
  for (const auto& c : std::vector<Case>{
           {"evening heads for the next morning", Weekdays(), At(5, 22, 15),
            "2024-03-06T07:00:00Z"},
           {"before the hour departs the same day", Weekdays(), At(5, 6, 30),
            "2024-03-05T07:00:00Z"},
           {"at the hour belongs to the next day", Weekdays(), At(5, 7, 0), "2024-03-06T07:00:00Z"},
           {"no schedule on the next day", Weekdays(), At(8, 22, 0), "none"},
           {"later days are not looked at", Weekdays(), At(9, 12, 0), "none"},
           {"sunday evening reaches monday", Weekdays(), At(10, 23, 0), "2024-03-11T07:00:00Z"},
           {"saturday to sunday listed as 7", Weekdays({7}), At(9, 20, 0), "2024-03-10T07:00:00Z"},
           {"saturday to sunday listed as 0", Weekdays({0}), At(9, 20, 0), "2024-03-10T07:00:00Z"},
           {"sunday morning listed as 7", Weekdays({7}), At(10, 5, 0), "2024-03-10T07:00:00Z"},
           {"the start keeps its zone", Weekdays(), At(5, 6, 30, Oslo()),
            "2024-03-05T07:00:00+01:00"},
           {"the same instant read in oslo is past the hour", Weekdays(), At(5, 6, 30).In(Oslo()),
            "2024-03-06T07:00:00+01:00"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Departure(c.schedule, c.start), c.departure);
  }
}

TEST(Departure, TakesTheFirstEnabledScheduleOfTheDay) {
  ChargingSchedule c{.DeviceID = 12,
                     .Schedules = {
                         {.Enabled = false, .DaysOfWeek = {3}, .Hour = 5, .GuaranteedHours = 1},
                         {.Enabled = true, .DaysOfWeek = {3}, .Hour = 8, .GuaranteedHours = 4},
                         {.Enabled = true, .DaysOfWeek = {3}, .Hour = 9, .GuaranteedHours = 6},
                     }};
  // The start is a Tuesday and all three schedules name Wednesday, so the next day decides. The
  // disabled 05:00 entry is passed over and 08:00 wins over 09:00 by its place in the list, not by
  // its hour.
  auto d = c.departureSchedule(At(5, 22, 0));
  ASSERT_TRUE(d);
  EXPECT_EQ(
      *d, (DepartureSchedule{.DeviceID = 12, .GuaranteedHours = 4, .DepartureTime = At(6, 8, 0)}));
  // With only the disabled entry left there is no departure at all.
  EXPECT_EQ(Departure({.DeviceID = 12, .Schedules = {c.Schedules[0]}}, At(5, 22, 0)), "none");
}

// On 2024-03-31 Oslo skips 02:00-03:00; on 2024-10-27 it repeats 02:00-03:00.
TEST(Departure, ChangeDaysInOslo) {
  // Departs on Sundays at 02:00, the hour that is skipped in spring and repeated in autumn.
  ChargingSchedule sunday = Weekdays({0}, 2, 3);
  auto spring = sunday.departureSchedule(Time::Date(2024, 3, 30, 22, 0, 0, 0, Oslo()));
  ASSERT_TRUE(spring);
  // 02:00 does not exist on this day. The first instant after the gap is 03:00 at +02:00, which is
  // 01:00 UTC.
  EXPECT_EQ(spring->DepartureTime, Time::Date(2024, 3, 31, 1, 0, 0, 0, Zone::UTC()));
  EXPECT_EQ(spring->DepartureTime.FormatRFC3339(), "2024-03-31T03:00:00+02:00");

  auto autumn = sunday.departureSchedule(Time::Date(2024, 10, 26, 22, 0, 0, 0, Oslo()));
  ASSERT_TRUE(autumn);
  // 02:00 comes twice on this day, at 00:00 UTC with +02:00 and at 01:00 UTC with +01:00; the
  // earlier one is expected.
  EXPECT_EQ(autumn->DepartureTime, Time::Date(2024, 10, 27, 0, 0, 0, 0, Zone::UTC()));
  EXPECT_EQ(autumn->DepartureTime.FormatRFC3339(), "2024-10-27T02:00:00+02:00");

  // A start on the change day itself: its next day is found by the calendar, not by 24 hours.
  auto after = Weekdays({1}, 7, 3).departureSchedule(Time::Date(2024, 3, 31, 0, 30, 0, 0, Oslo()));
  // The schedule names only Monday, so the Sunday start finds nothing on its own day and takes 1
  // April, already at the summer offset.
  ASSERT_TRUE(after);
  EXPECT_EQ(after->DepartureTime.FormatRFC3339(), "2024-04-01T07:00:00+02:00");
}

TEST(ChargingSchedules, FindTakesTheFirstEntryAndSkipsNulls) {
  ChargingSchedules list{std::nullopt, ChargingSchedule{.DeviceID = 12},
                         ChargingSchedule{.DeviceID = 12, .Schedules = {{.Hour = 5}}}};
  ASSERT_NE(find(list, 12), nullptr);
  // Compares addresses: the result must point at the list's own element, and at the first of the
  // two entries for device 12.
  EXPECT_EQ(find(list, 12), &*list[1]);
  EXPECT_EQ(find(list, 13), nullptr);
  // The low 32 bits of this id are 12, so a narrowing comparison would wrongly match device 12.
  EXPECT_EQ(find(list, (std::int64_t{1} << 32) + 12), nullptr);
  EXPECT_EQ(find({}, 12), nullptr);
}

TEST(Schedule, SundayIsZeroAndSeven) {
  struct Case {
    std::vector<std::int32_t> days;
    std::int32_t day;
    bool contains;
  };
  // Each pairing of 0 and 7 must match. Saturday as 6 must not match Sunday, and an empty day list
  // matches no day.
  for (const auto& c : std::vector<Case>{{{0}, 0, true},
                                         {{0}, 7, true},
                                         {{7}, 0, true},
                                         {{7}, 7, true},
                                         {{1, 2}, 2, true},
                                         {{1, 2}, 3, false},
                                         {{6}, 0, false},
                                         {{}, 0, false}}) {
    SCOPED_TRACE(::testing::Message() << c.day);
    EXPECT_EQ(Schedule{.DaysOfWeek = c.days}.containsDayOfWeek(c.day), c.contains);
  }
}

TEST(Schedule, OverlapsTheChargingWindowOfAnotherDeparture) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> days;            // of the tested schedule B
    std::int32_t hour;                         // B's departure hour
    std::int32_t day, windowHour, guaranteed;  // the other departure
    bool overlaps;
  };
  // Departing at 7 with 3 hours gives a window of 4 to 7, both ends included. Departing on Monday
  // at 2 with 4 hours reaches back to Sunday 21 to 23, so 21 overlaps and 20 does not. Departing
  // at 3 with 3 hours starts at 0 and still takes in Sunday 23. Departing at 5 with 3 hours starts
  // at 2, so the previous day is not looked at.
  for (const auto& c : std::vector<Case>{
           {"departure inside the window", {1}, 5, 1, 7, 3, true},
           {"at the window's start", {1}, 4, 1, 7, 3, true},
           {"at the other departure", {1}, 7, 1, 7, 3, true},
           {"before the window", {1}, 3, 1, 7, 3, false},
           {"another day", {2}, 5, 1, 7, 3, false},
           {"previous evening within the reach", {0}, 21, 1, 2, 4, true},
           {"previous evening before the reach", {0}, 20, 1, 2, 4, false},
           {"previous morning", {0}, 8, 1, 2, 4, false},
           {"a window from midnight reaches the previous 23:00", {0}, 23, 1, 3, 3, true},
           {"sunday as 7 before monday", {7}, 22, 1, 1, 3, true},
           {"saturday before sunday", {6}, 23, 7, 1, 2, true},
           {"window wholly on its day", {0}, 23, 1, 5, 3, false},
       }) {
    SCOPED_TRACE(c.name);
    // isOverlapping reads only the days and the hour of `b`; its Enabled flag and its own
    // guaranteed hours have no effect. The check runs one way, from b's departure to the other's
    // window, so swapping the two schedules can change the answer.
    Schedule b{.Enabled = true, .DaysOfWeek = c.days, .Hour = c.hour, .GuaranteedHours = 1};
    EXPECT_EQ(b.isOverlapping(c.day, c.windowHour, c.guaranteed), c.overlaps);
  }
}

}  // namespace
}  // namespace loadwarden::priceguard
