#pragma once
// The message routes of the service "loadwarden": the status command, the whole configuration
// report and a get and a set route for each setting of the loadwarden section and of the device
// manager's start-up settings.
//
//   auto routes = Route(cfg, manager, bus);     // 30 routes, in the order the router offers them
//
// "cmd.loadwarden.get_status" always answers the status now; "cmd.config.get_report" answers the
// eight sections of the configuration document; a setting is read with "cmd.config.get_<name>"
// and changed with "cmd.config.set_<name>", both answered with "evt.config.<name>_report". A set
// needs the setting's value type, stores the value (durations as duration text) and replies with
// the decoded value; only "enabled" publishes a configuration change. Settings read at start-up
// (the intervals, the cool-down, the device manager's) take effect at the next start.
//
// Routes keep only what they were built with and run on the router's workers, several at a time.
#include <memory>
#include <vector>

#include "brackenfold/event/manager.h"
#include "brackenfold/router/routing.h"
#include "internal/loadwarden/config_service.h"
#include "internal/loadwarden/manager.h"

namespace loadwarden::loadwarden {

std::vector<brackenfold::router::Routing> Route(
    std::shared_ptr<ConfigService> cfg, std::shared_ptr<Manager> manager,
    std::shared_ptr<brackenfold::event::Manager> events);

}  // namespace loadwarden::loadwarden
