/*
 * Builds the service's whole route list by laying the components' route groups end to end. Only
 * the log-level pair is made here; the other groups come from their components' own functions,
 * which receive the shared objects they need from Inputs. Nothing is kept once New returns.
 */
#include "internal/routing/routing.h"

#include <string>

#include "brackenfold/config/routes.h"
#include "brackenfold/prime/observer/route.h"
#include "internal/balanceguard/routes.h"
#include "internal/devicemanager/routes.h"
#include "internal/energyprice/routes.h"
#include "internal/loadwarden/routes.h"
#include "internal/maxguard/routes.h"
#include "internal/priceguard/routes.h"
#include "internal/reporter/routes.h"
#include "internal/schedule/routes.h"

namespace loadwarden::routing {

namespace {

namespace fwconfig = brackenfold::config;

constexpr const char* kServiceName = "loadwarden";

std::vector<brackenfold::router::Routing> LogLevel(const std::shared_ptr<config::Service>& cfg) {
  // Each lambda holds its own copy of the shared pointer, so the configuration service lives as
  // long as these routes.
  return {fwconfig::RouteCmdLogSetLevel(
              kServiceName, [cfg](const std::string& level) { return cfg->SetLogLevel(level); }),
          fwconfig::RouteCmdLogGetLevel(kServiceName, [cfg] { return cfg->GetLogLevel(); })};
}

}  // namespace

std::vector<brackenfold::router::Routing> New(const Inputs& in, const base::Clock& clock) {
  // The order of this list fixes every route's index: a route added to one group moves all later
  // groups, and the numbers in routing_test.cpp with them.
  return brackenfold::router::Combine(
      {LogLevel(in.config),
       {brackenfold::prime::observer::RouteEvtPD7Notify(in.observer)},
       devicemanager::RouteStore(in.deviceStore, clock),
       loadwarden::Route(in.config, in.loadwardenManager, in.eventManager),
       maxguard::Route(in.config, in.maxGuardManager, in.eventManager),
       priceguard::Route(in.config, in.priceGuardManager, in.eventManager,
                         in.chargingSchedulesValidator),
       energyprice::Route(in.config, in.energyPriceManager, in.eventManager),
       balanceguard::Route(in.config, in.balanceGuardManager, in.eventManager),
       schedule::Route(in.config, in.scheduler, in.operationLogger),
       reporter::Route(in.config)});
}

}  // namespace loadwarden::routing
