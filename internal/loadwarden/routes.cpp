/*
 * Assembles the service's routing table from a hand-built status command, the configuration report
 * and generated rows for the settings. The settings rows share one configuration service and event
 * manager, while the guard manager goes to the status route alone.
 */
#include "internal/loadwarden/routes.h"

#include <string>
#include <utility>

#include "brackenfold/config/routes.h"
#include "brackenfold/config/setting.h"
#include "internal/devicemanager/config_service.h"
#include "trelkit/message.h"

namespace loadwarden::loadwarden {
namespace {

namespace fwconfig = brackenfold::config;
namespace router = brackenfold::router;

// The status is read inside the handler, so each command gets the current one and not a copy from
// start-up. The lambda holds a share of the manager, which keeps it alive as long as the route.
router::Routing statusRoute(std::shared_ptr<Manager> manager) {
  return router::NewRouting(
      router::NewMessageHandler(
          [manager = std::move(manager)](const trelkit::Message& m) -> router::ProcessResult {
            return trelkit::NewObjectMessage(kStatusReportType, kServiceName, manager->GetStatus(),
                                             {}, std::nullopt, m.Payload.get());
          }),
      router::ForService(kServiceName), router::ForType("cmd.loadwarden.get_status"));
}

}  // namespace

std::vector<router::Routing> Route(std::shared_ptr<ConfigService> cfg,
                                   std::shared_ptr<Manager> manager,
                                   std::shared_ptr<brackenfold::event::Manager> events) {
  const std::string s = kServiceName;
  namespace dm = devicemanager::settings;
  // The total of 30 is one status route, one report route and a get and a set for each of 6 + 8
  // settings: 2 + 28. A setting added here changes it by two.
  return router::Combine({
      {
          statusRoute(std::move(manager)),
          fwconfig::RouteCmdConfigGetReport(s, [cfg] { return cfg->GetLoadwardenConfigJSON(); }),
      },
      fwconfig::RouteRows(cfg, events, settings::kEnabled, settings::kGuardInterval,
                          settings::kReporterInterval, settings::kExecutionCooldown,
                          settings::kDisableChargerPhaseBalancing,
                          settings::kDisableChargerPausing),
      // The device manager's settings, which have no service of their own.
      fwconfig::RouteRows(cfg, events, dm::kPrimeIntegrityCheckInterval,
                          dm::kStoreMeasurementRetention, dm::kStoreMaxPowerRefreshInterval,
                          dm::kExtractorWhitelist, dm::kExtractorThermostatUpModes,
                          dm::kExtractorThermostatDownModes, dm::kExtractorWaterHeaterUpModes,
                          dm::kExtractorWaterHeaterDownModes),
  });
}

}  // namespace loadwarden::loadwarden
