#pragma once
// The car chargers' departure schedules as the user sets them: per charger, the weekdays and hour
// of departure and how many charging hours must be secured before it.
//
//   auto schedules = base::json::Read<priceguard::ChargingSchedules>(
//       R"([{"device_id": 12, "schedules": [{"enabled": true, "days_of_week": [1, 2, 3, 4, 5],
//             "hour": 7, "guaranteed_hours": 4}]}])");
//
//   if (const ChargingSchedule* c = find(*schedules, charger.ControllerID()))
//     if (auto d = c->departureSchedule(charger.SessionStartedAt())) ... d->DepartureTime ...
//
// A null entry of the list is kept as an empty optional rather than turned into a default
// record, so that the validator sees what the user sent.
//
// Plain data; thread-compatible. The configuration hands out the stored list itself: readers only
// read it, and a change replaces the whole list.
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "internal/priceguard/departure.h"

namespace loadwarden::priceguard {

// One departure schedule of a charger.
struct Schedule {
  bool Enabled = false;
  std::vector<std::int32_t> DaysOfWeek = {};  // 0 Sunday .. 6 Saturday; 7 is Sunday too
  std::int32_t Hour = 0;                      // departure at this full hour
  std::int32_t GuaranteedHours = 0;           // charging hours to secure before the departure

  // The day list holds `day`; 0 and 7 both stand for Sunday.
  bool containsDayOfWeek(std::int32_t day) const;
  // from <= Hour <= to.
  bool overlapsHours(std::int32_t from, std::int32_t to) const;
  // This schedule's departure falls into the charging window of another schedule's departure on
  // `day` at `hour` with `guaranteedHours`, which may reach back into the previous day.
  bool isOverlapping(std::int32_t day, std::int32_t hour, std::int32_t guaranteedHours) const;

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

struct ChargingSchedule {
  std::int32_t DeviceID = 0;  // the charger's controller id
  std::vector<Schedule> Schedules = {};

  // The first enabled schedule that holds the weekday (0 Sunday .. 6 Saturday), or null.
  const Schedule* scheduleForDayOfWeek(std::int32_t day) const;
  // The departure of a session started at `start`, in start's zone: the start day's departure
  // when the start lies before its hour, else the next day's, else none. Later days are not
  // looked at. A departure hour that the zone skips on that day gives the first instant after
  // the gap; one it repeats, the earlier instant.
  std::optional<DepartureSchedule> departureSchedule(const base::Time& start) const;

  friend bool operator==(const ChargingSchedule&, const ChargingSchedule&) = default;
};

using ChargingSchedules = std::vector<std::optional<ChargingSchedule>>;

// The first entry for the charger's controller id, or null. Takes the controller id at its full
// width, so an id beyond 32 bits matches no entry rather than a truncated one.
const ChargingSchedule* find(const ChargingSchedules& schedules, std::int64_t deviceID);

}  // namespace loadwarden::priceguard

template <>
struct base::json::Fields<loadwarden::priceguard::Schedule> {
  using R = loadwarden::priceguard::Schedule;
  static constexpr auto value = std::tuple{
      Field("enabled", &R::Enabled),
      Field("days_of_week", &R::DaysOfWeek),
      Field("hour", &R::Hour),
      Field("guaranteed_hours", &R::GuaranteedHours),
  };
};

template <>
struct base::json::Fields<loadwarden::priceguard::ChargingSchedule> {
  using R = loadwarden::priceguard::ChargingSchedule;
  static constexpr auto value = std::tuple{
      Field("device_id", &R::DeviceID),
      Field("schedules", &R::Schedules),
  };
};
