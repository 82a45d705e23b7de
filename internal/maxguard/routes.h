#pragma once
// The message routes of the service "max_guard": its eligible devices, its energy status, the
// report of its whole settings section and a get and a set route for each of its nine settings.
//
//   auto routes = Route(cfg, manager, bus);     // 21 routes, in the order the router offers them
//
// "cmd.max_guard.get_eligible_devices" answers the eligible devices by device id;
// "cmd.max_guard.get_energy_status" the hour's energy status now, or the router's error report
// when there is no main meter. A setting is read with "cmd.config.get_<name>" and changed with
// "cmd.config.set_<name>", both answered with "evt.config.<name>_report". A set checks the value
// first and stores nothing it refuses ("config: failed to validate setting: ..."):
// "hourly_energy_limit" from above 0 up to 30, "safety_buffer" from 0.01 to 0.5,
// "controlled_devices" only ids of the max guard's eligible devices at the time of the set, the
// durations not below 0s. Only "controlled_devices" publishes a configuration change, which runs
// a guard cycle at once (tasks.h).
//
// Routes keep only what they were built with and run on the router's workers, several at a time.
#include <memory>
#include <vector>

#include "brackenfold/event/manager.h"
#include "brackenfold/router/routing.h"
#include "internal/maxguard/config_service.h"
#include "internal/maxguard/manager.h"

namespace loadwarden::maxguard {

std::vector<brackenfold::router::Routing> Route(
    std::shared_ptr<ConfigService> cfg, std::shared_ptr<Manager> manager,
    std::shared_ptr<brackenfold::event::Manager> events);

}  // namespace loadwarden::maxguard
