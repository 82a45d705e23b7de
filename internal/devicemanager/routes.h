#pragma once
// How device reports reach the store: the subscription patterns that bring every report of the
// five device services the service cares about (and every device command) to the process, and
// the eleven routes that pick out the report types, find the device by the message's topic, read
// and normalise the value and hand it to the store's record operations.
//
//   for (const auto& topic : TopicPatterns()) subscriptions.push_back(topic);
//   auto routes = router::Combine({RouteStore(store, env), otherRoutes});
//
// Every route is silent: it never replies, and its failures are logged by the router, never
// answered with an error report. A report for a device the store does not know is dropped and is
// no failure. The time of a reading is the envelope's "ctime", or the routes' clock's time when
// that is absent, does not parse or lies more than a minute ahead. One route notes a command that
// the user's app (source "tessel-app") sends to a device as the device's last manual control.
//
// The routes hold the store and the clock and nothing else; the router runs them on several
// workers at once, and the store and the devices' own locks make that safe.
#include <memory>
#include <string>
#include <vector>

#include "brackenfold/router/routing.h"
#include "internal/devicemanager/store.h"

namespace loadwarden::devicemanager {

// The report patterns of "meter_elec", "out_bin_switch", "chargepoint", "thermostat" and
// "water_heater", then the device command pattern.
std::vector<std::string> TopicPatterns();

// `clock` (the environment's wall clock in the service) outlives the routes.
std::vector<brackenfold::router::Routing> RouteStore(std::shared_ptr<Store> store,
                                                     const base::Clock& clock);

}  // namespace loadwarden::devicemanager
