#pragma once
// The day every max guard test runs on: 2024-03-05, a Tuesday, in UTC. Header only.
//
//   using testing::At;
//   clock->Set(At(13, 55));
#include "base/time.h"

namespace loadwarden::maxguard::testing {

// 2024-03-05 at the given UTC time of day.
inline base::Time At(int hour, int min, int sec = 0) {
  return base::Time::Date(2024, 3, 5, hour, min, sec, 0, base::Zone::UTC());
}

}  // namespace loadwarden::maxguard::testing
