#pragma once
// The service's message routes: one list, in the order the router offers every message to them.
//
//   auto routes =
//       routing::New({.config = config, .observer = observer, .deviceStore = store}, env);
//   builder.WithRouting(std::move(routes));
//
// Groups, laid end to end in this order: the log level, set then get (2 routes), the inventory
// notification (1), the device store's report routes (11), the loadwarden status, report and
// settings (30), the max guard's eligible devices, energy status and settings (21), the price
// guard's eligible devices, optimisation schedule and settings (11), the energy
// price reports, settings and the cloud's schedule report (24), the balance guard's eligible
// devices and settings (24), the commands and settings of the service "schedule" (18), then the
// activation reporter's settings (10). A message that several routes accept is served by each
// of them, so the order is the order of their answers.
//
// The list shares the components it is given; each route is safe to run on the router's workers
// at once because every component guards itself. Build it on one thread, before the router runs.
#include <memory>
#include <vector>

#include "base/clock.h"
#include "brackenfold/event/manager.h"
#include "brackenfold/prime/observer/observer.h"
#include "brackenfold/router/routing.h"
#include "internal/balanceguard/manager.h"
#include "internal/config/service.h"
#include "internal/devicemanager/store.h"
#include "internal/energyprice/manager.h"
#include "internal/loadwarden/manager.h"
#include "internal/maxguard/manager.h"
#include "internal/priceguard/manager.h"
#include "internal/priceguard/validator.h"
#include "internal/schedule/operation_log.h"
#include "internal/schedule/scheduler.h"

namespace loadwarden::routing {

// What the routes serve; every member is required.
struct Inputs {
  std::shared_ptr<config::Service> config;
  std::shared_ptr<brackenfold::prime::observer::Observer> observer;
  std::shared_ptr<devicemanager::Store> deviceStore;

  // Receives the change events of the settings routes.
  std::shared_ptr<brackenfold::event::Manager> eventManager;
  // The loadwarden routes.
  std::shared_ptr<loadwarden::Manager> loadwardenManager;
  // The max guard's eligible devices, energy status and settings.
  std::shared_ptr<maxguard::Manager> maxGuardManager;
  // The price guard's eligible devices, optimisation schedule and settings; the validator checks
  // the charging schedules set.
  std::shared_ptr<priceguard::Manager> priceGuardManager;
  std::shared_ptr<priceguard::ChargingSchedulesValidator> chargingSchedulesValidator;
  // The energy price routes.
  std::shared_ptr<energyprice::Manager> energyPriceManager;
  // The balance guard's eligible devices and settings.
  std::shared_ptr<balanceguard::Manager> balanceGuardManager;
  // The schedule commands.
  std::shared_ptr<schedule::Scheduler> scheduler;
  std::shared_ptr<schedule::OperationLogger> operationLogger;
};

// `clock` (the environment's wall clock in the service) times the device reports that carry no
// time of their own; it outlives the routes.
std::vector<brackenfold::router::Routing> New(const Inputs& in, const base::Clock& clock);

}  // namespace loadwarden::routing
