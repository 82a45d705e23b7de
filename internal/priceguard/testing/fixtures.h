#pragma once
// Small fixtures of the price guard's tests: times in Oslo, hourly price schedules there, and a
// charger's departure schedule.
//
//   prices->SetSchedule(Hourly(Local(5, 0), std::vector<std::int64_t>(48, 100)));
//   cfg->Set(settings::kChargingSchedules, WednesdayMorning(9));
//
// Builders return fresh values; nothing here is shared.
#include <cstdint>
#include <memory>
#include <vector>

#include "ampwise/price/schedule.h"
#include "base/time.h"
#include "internal/priceguard/charging_schedule.h"

namespace loadwarden::priceguard::testing {

inline const base::Zone& Oslo() {
  static const base::Zone zone = *base::Zone::Load("Europe/Oslo");
  return zone;
}

// March 2024 on the day at the hour, in Oslo; the 5th is a Tuesday.
inline base::Time Local(int day, int hour, int min = 0) {
  return base::Time::Date(2024, 3, day, hour, min, 0, 0, Oslo());
}

// Hourly prices in Oslo from `first`, one per value, in area "NO1" at scale 100.
inline std::shared_ptr<const ampwise::price::Schedule> Hourly(
    const base::Time& first, const std::vector<std::int64_t>& values) {
  auto s = std::make_shared<ampwise::price::Schedule>();
  s->DeliveryArea = "NO1";
  s->Timezone = Oslo();
  s->Scale = 100;
  for (std::size_t i = 0; i < values.size(); ++i) {
    base::Time from = first.Add(std::chrono::hours(i));
    s->Prices.push_back({.From = from, .To = from.Add(std::chrono::hours(1)), .Value = values[i]});
  }
  return s;
}

// Departures on Wednesdays at 07:00 with 3 guaranteed hours.
inline ChargingSchedules WednesdayMorning(std::int32_t id) {
  return {ChargingSchedule{
      .DeviceID = id,
      .Schedules = {{.Enabled = true, .DaysOfWeek = {3}, .Hour = 7, .GuaranteedHours = 3}}}};
}

}  // namespace loadwarden::priceguard::testing
