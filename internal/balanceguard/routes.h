#pragma once
// The message routes of the service "balance_guard": its eligible devices, the whole
// configuration report, and a get and a set route for each of its settings.
//
//   auto routes = Route(cfg, manager, bus);     // 24 routes, in the order the router offers them
//
// "cmd.balance_guard.get_eligible_devices" answers every load-balancing-capable charger, by id.
// A setting is read with "cmd.config.get_<name>" and changed with "cmd.config.set_<name>", both
// answered with "evt.config.<name>_report" (durations as duration text). A set checks the value
// type and the setting's own rule before it stores anything. "controlled_devices" keeps only the
// first id, which must be an eligible charger's, and is the one set that publishes a
// configuration change: it wakes the main-meter handler, which runs a forced cycle at once.
//
// Routes keep only what they were built with and run on the router's workers, several at a time.
#include <memory>
#include <vector>

#include "brackenfold/event/manager.h"
#include "brackenfold/router/routing.h"
#include "internal/balanceguard/config_service.h"
#include "internal/balanceguard/manager.h"

namespace loadwarden::balanceguard {

// Where the eligible-devices report goes, beside every other report of the service.
inline constexpr const char* kReportTopic = "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1";
inline constexpr const char* kEligibleDevicesReportType =
    "evt.balance_guard.eligible_devices_report";

std::vector<brackenfold::router::Routing> Route(
    std::shared_ptr<ConfigService> cfg, std::shared_ptr<Manager> manager,
    std::shared_ptr<brackenfold::event::Manager> events);

}  // namespace loadwarden::balanceguard
