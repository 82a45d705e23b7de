/*
 * Turns a category's periods into the plan for one charging session. The periods are put in time
 * order, then the cheapest ones before the departure are switched on and the other candidates off.
 * A shortfall is made up from periods that start at the departure or later, and the rest keep the
 * category's values.
 */
#include "internal/priceguard/departure.h"

#include <algorithm>
#include <vector>

namespace loadwarden::priceguard {

void DepartureSchedule::apply(const base::Time& sessionStart, OptimizationSchedule& periods) const {
  if (!std::ranges::is_sorted(periods, {}, &OptimizedPeriod::From))
    std::ranges::stable_sort(periods, {}, &OptimizedPeriod::From);
  addMissingHours(optimizeForDeparture(sessionStart, periods), periods);
}

std::int32_t DepartureSchedule::optimizeForDeparture(const base::Time& sessionStart,
                                                     OptimizationSchedule& periods) const {
  struct Candidate {
    OptimizedPeriod* period;
    bool running;  // holds the session start: charged, but not counted as secured
  };
  // Holds pointers into `periods`, which stay valid because nothing is inserted or reordered until
  // the marking is done.
  std::vector<Candidate> candidates;
  for (auto& p : periods) {
    bool running = p.From < sessionStart && p.To > sessionStart;
    bool ahead = p.From > sessionStart && p.To <= DepartureTime;
    if (running || ahead) candidates.push_back({&p, running});
  }
  // Stable, so hours of equal price are taken earliest first.
  std::ranges::stable_sort(candidates, {}, [](const Candidate& c) { return c.period->Price; });

  std::int32_t secured = 0;
  for (auto& c : candidates) {
    c.period->Reason = OptimizationReasonDeparture;
    c.period->ContextTime = DepartureTime;
    // The running hour leaves `secured` as it was, so with 3 guaranteed hours up to 4 periods can
    // be active.
    c.period->Active = secured < GuaranteedHours;
    if (c.period->Active && !c.running) ++secured;
  }
  return secured;
}

void DepartureSchedule::addMissingHours(std::int32_t secured, OptimizationSchedule& periods) const {
  for (auto& p : periods) {
    if (secured >= GuaranteedHours) return;
    if (p.From < DepartureTime) continue;
    p.Reason = OptimizationReasonDeparture;
    p.Active = true;
    p.ContextTime = DepartureTime;
    ++secured;
  }
}

}  // namespace loadwarden::priceguard
