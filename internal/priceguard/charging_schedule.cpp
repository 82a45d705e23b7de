/*
 * Finds the departure that a charging session heads for and tells whether one schedule's departure
 * falls into another's charging window. Both rest on the same weekday match, in which 0 and 7 are
 * one day. Lookups return pointers into the caller's lists, valid only while those lists are
 * unchanged.
 */
#include "internal/priceguard/charging_schedule.h"

#include <algorithm>

namespace loadwarden::priceguard {
namespace {

bool isSunday(std::int32_t day) { return day == 0 || day == 7; }

bool sameDay(std::int32_t a, std::int32_t b) { return a == b || (isSunday(a) && isSunday(b)); }

std::int32_t previousDay(std::int32_t day) {
  if (isSunday(day)) return 6;
  return day - 1;  // Monday's previous day is 0, which matches 7 too
}

}  // namespace

bool Schedule::containsDayOfWeek(std::int32_t day) const {
  return std::ranges::any_of(DaysOfWeek, [day](std::int32_t d) { return sameDay(d, day); });
}

bool Schedule::overlapsHours(std::int32_t from, std::int32_t to) const {
  return from <= Hour && Hour <= to;
}

bool Schedule::isOverlapping(std::int32_t day, std::int32_t hour,
                             std::int32_t guaranteedHours) const {
  std::int32_t start = hour - guaranteedHours;
  // The window's part on its own day, cut off at midnight: hour 2 with 4 guaranteed hours starts
  // at -2 and covers 0 to 2 here.
  if (containsDayOfWeek(day) && overlapsHours(std::max(start, 0), hour)) return true;
  if (start > 0) return false;
  // The part before midnight: a start of -2 covers 21 to 23 on the previous day, and a start of 0
  // still covers 23.
  return containsDayOfWeek(previousDay(day)) && overlapsHours(23 + start, 23);
}

const Schedule* ChargingSchedule::scheduleForDayOfWeek(std::int32_t day) const {
  for (const auto& s : Schedules)
    if (s.Enabled && s.containsDayOfWeek(day)) return &s;
  return nullptr;
}

std::optional<DepartureSchedule> ChargingSchedule::departureSchedule(
    const base::Time& start) const {
  auto departOn = [this](const base::Time& day, const Schedule& s) {
    // Takes only the date and zone from `day`; its time of day is dropped.
    return DepartureSchedule{
        .DeviceID = DeviceID,
        .GuaranteedHours = s.GuaranteedHours,
        .DepartureTime =
            base::Time::Date(day.Year(), day.Month(), day.Day(), s.Hour, 0, 0, 0, day.Location()),
    };
  };
  // The comparison is strict, so a session starting at 07:00 misses a 07:00 departure and moves on
  // to the next day.
  if (const Schedule* s = scheduleForDayOfWeek(start.Weekday()); s && start.Hour() < s->Hour)
    return departOn(start, *s);
  base::Time next = start.AddDate(0, 0, 1);
  if (const Schedule* s = scheduleForDayOfWeek(next.Weekday())) return departOn(next, *s);
  return std::nullopt;
}

const ChargingSchedule* find(const ChargingSchedules& schedules, std::int64_t deviceID) {
  // Null entries must be skipped before their id is read. The stored 32-bit id is widened for the
  // comparison; `deviceID` is never narrowed.
  for (const auto& c : schedules)
    if (c && c->DeviceID == deviceID) return &*c;
  return nullptr;
}

}  // namespace loadwarden::priceguard
