#pragma once
// The departure a charger's running session heads for, and the choice of the charging hours
// before it: the session's guaranteed hours go to the cheapest hours between the session start
// and the departure, and what does not fit there is taken right after the departure.
//
//   if (auto d = chargingSchedule.departureSchedule(sessionStart)) {
//     OptimizationSchedule own = categorySchedule;   // a private copy
//     d->apply(sessionStart, own);
//   }
//
// Plain value; apply changes only the periods it is given. Thread-compatible.
#include <cstdint>

#include "base/time.h"
#include "internal/priceguard/optimization.h"

namespace loadwarden::priceguard {

struct DepartureSchedule {
  std::int32_t DeviceID = 0;
  std::int32_t GuaranteedHours = 0;  // from the schedule that gave the departure
  base::Time DepartureTime = {};

  // Sorts `periods` by start and marks, with reason "departure", the hours this departure decides
  // for a session that started at `sessionStart`. Hours already past still count: the choice is
  // the same at every run for the same prices, so the guard does not move charging around while
  // the session goes on.
  void apply(const base::Time& sessionStart, OptimizationSchedule& periods) const;

  friend bool operator==(const DepartureSchedule&, const DepartureSchedule&) = default;

 private:
  // Marks the candidates before the departure, cheapest first; gives the secured hours.
  std::int32_t optimizeForDeparture(const base::Time& sessionStart,
                                    OptimizationSchedule& periods) const;
  // Takes the hours still missing from the departure on, earliest first.
  void addMissingHours(std::int32_t secured, OptimizationSchedule& periods) const;
};

}  // namespace loadwarden::priceguard
