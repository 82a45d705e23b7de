#pragma once
// The energy price manager's face to the outside: the message routes of the service
// "energy_price" (the price and schedule reports for the app, the schedule report from the
// cloud, the aggregated schedule over a range of days, the price settings and the command that
// configures the price area in one step), the periodic reporting task, and the event handler
// that refreshes the schedule when a price setting changes.
//
//   auto routes = energyprice::Route(cfg, prices, bus);            // 24 routes, in order
//   auto tasks = energyprice::Task(cfg, prices);                    // the reporting task
//   auto handler = energyprice::NewConfigurationEventHandler(prices);
//
// Only the cloud's schedule report is taken from the cloud's two topics (plain and gzip'ed; the
// transport inflates the second): the service's own reports carry the same message type and
// come back on its own topic, and must never count as an answer. That route is silent; every
// other failure is answered with the router's error report.
//
// Routes, the task and the handler keep only what they were built with; they run on the router's
// workers, the task's thread and the handler's thread at once, and the manager and the
// configuration service guard themselves. A refresh from the task or the handler may block its
// thread for up to the refresh time-out.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "brackenfold/event/listener.h"
#include "brackenfold/event/manager.h"
#include "brackenfold/router/routing.h"
#include "brackenfold/task/task.h"
#include "internal/energyprice/config_service.h"
#include "internal/energyprice/manager.h"

namespace loadwarden::energyprice {

// The price settings whose change can make the stored schedule stale, in the order the
// configure command announces them; a set of any of them announces itself.
inline constexpr std::string_view kPriceSettings[] = {"delivery_area", "vat_rate",
                                                      "energy_operator", "manual_tariff"};

// The 24 routes: the price report, the schedule report, the cloud's schedule report, the
// aggregated schedule, the settings report, get and set of each of the nine settings, and the
// configure command. `eventManager` receives the change events of the four price settings.
std::vector<brackenfold::router::Routing> Route(
    std::shared_ptr<ConfigService> cfg, std::shared_ptr<Manager> manager,
    std::shared_ptr<brackenfold::event::Manager> eventManager);

// The reporting task: the manager's SendReport every reporting interval (read now; a change
// takes effect at the next start), only while a delivery area is set. A stored negative interval
// cannot drive a task: it runs at the 30 s fallback, with a warning naming the setting.
std::vector<brackenfold::task::Task> Task(const std::shared_ptr<ConfigService>& cfg,
                                          std::shared_ptr<Manager> manager);

// "energy_price_configuration_change_handler": a refresh for each change of "delivery_area",
// "vat_rate", "energy_operator" or "manual_tariff" of the service "energy_price".
brackenfold::event::Handler NewConfigurationEventHandler(std::shared_ptr<Manager> manager);

}  // namespace loadwarden::energyprice
