#pragma once
// The day the schedule's tests and those of the guards and the executor above it run on:
// 2024-03-05, a Tuesday, in UTC. Header only.
//
//   using schedule::testing::At;
//   clock->Set(At(13, 55));
#include "base/time.h"

namespace loadwarden::schedule::testing {

// 2024-03-05 at the given UTC time of day.
inline base::Time At(int hour, int min = 0, int sec = 0, int nsec = 0) {
  return base::Time::Date(2024, 3, 5, hour, min, sec, nsec, base::Zone::UTC());
}

}  // namespace loadwarden::schedule::testing
