#pragma once
// The car chargers' departure schedules as the user sets them: per charger, the weekdays and hour
// of departure and how many charging hours must be secured before it.
//
//   auto schedules = base::json::Read<priceguard::ChargingSchedules>(
//       R"([{"device_id": 12, "schedules": [{"enabled": true, "days_of_week": [1, 2, 3, 4, 5],
//             "hour": 7, "guaranteed_hours": 4}]}])");
//
// A null entry of the list is kept as an empty optional rather than turned into a default
// record, so that the validator sees what the user sent.
//
// Plain data; thread-compatible.
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace loadwarden::priceguard {

// One departure schedule of a charger.
struct Schedule {
  bool Enabled = false;
  std::vector<std::int32_t> DaysOfWeek = {};  // 0 Sunday .. 6 Saturday; 7 is Sunday too
  std::int32_t Hour = 0;                      // departure at this full hour
  std::int32_t GuaranteedHours = 0;           // charging hours to secure before the departure

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

struct ChargingSchedule {
  std::int32_t DeviceID = 0;  // the charger's controller id
  std::vector<Schedule> Schedules = {};

  friend bool operator==(const ChargingSchedule&, const ChargingSchedule&) = default;
};

using ChargingSchedules = std::vector<std::optional<ChargingSchedule>>;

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
