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

using Strings = std::vector<std::string>;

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
  using C = ConfigService;
  return router::Combine({
      {
          statusRoute(std::move(manager)),
          fwconfig::RouteCmdConfigGetReport(s, [cfg] { return cfg->GetLoadwardenConfigJSON(); }),
      },
      fwconfig::RouteSettings<C, bool>(
          cfg, {{settings::kEnabled, &C::GetLoadwardenEnabled, &C::SetLoadwardenEnabled}}, events),
      fwconfig::RouteDurationSettings<C>(
          cfg,
          {
              {settings::kGuardInterval, &C::GetLoadwardenGuardInterval,
               &C::SetLoadwardenGuardInterval},
              {settings::kReporterInterval, &C::GetLoadwardenReporterInterval,
               &C::SetLoadwardenReporterInterval},
              {settings::kExecutionCooldown, &C::GetLoadwardenExecutionCooldown,
               &C::SetLoadwardenExecutionCooldown},
          }),
      fwconfig::RouteSettings<C, bool>(
          cfg,
          {
              {settings::kDisableChargerPhaseBalancing,
               &C::GetLoadwardenDisableChargerPhaseBalancing,
               &C::SetLoadwardenDisableChargerPhaseBalancing},
              {settings::kDisableChargerPausing, &C::GetLoadwardenDisableChargerPausing,
               &C::SetLoadwardenDisableChargerPausing},
          }),
      fwconfig::RouteDurationSettings<C>(
          cfg,
          {
              {devicemanager::settings::kPrimeIntegrityCheckInterval,
               &C::GetDeviceManagerPrimeIntegrityCheckInterval,
               &C::SetDeviceManagerPrimeIntegrityCheckInterval},
              {devicemanager::settings::kStoreMeasurementRetention,
               &C::GetDeviceManagerStoreMeasurementRetention,
               &C::SetDeviceManagerStoreMeasurementRetention},
              {devicemanager::settings::kStoreMaxPowerRefreshInterval,
               &C::GetDeviceManagerStoreMaxPowerRefreshInterval,
               &C::SetDeviceManagerStoreMaxPowerRefreshInterval},
          }),
      fwconfig::RouteSettings<C, devicemanager::ExtractorWhitelist>(
          cfg, {{devicemanager::settings::kExtractorWhitelist,
                 &C::GetDeviceManagerExtractorWhitelist, &C::SetDeviceManagerExtractorWhitelist}}),
      fwconfig::RouteSettings<C, Strings>(
          cfg,
          {
              {devicemanager::settings::kExtractorThermostatUpModes,
               &C::GetDeviceManagerExtractorThermostatUpModes,
               &C::SetDeviceManagerExtractorThermostatUpModes},
              {devicemanager::settings::kExtractorThermostatDownModes,
               &C::GetDeviceManagerExtractorThermostatDownModes,
               &C::SetDeviceManagerExtractorThermostatDownModes},
              {devicemanager::settings::kExtractorWaterHeaterUpModes,
               &C::GetDeviceManagerExtractorWaterHeaterUpModes,
               &C::SetDeviceManagerExtractorWaterHeaterUpModes},
              {devicemanager::settings::kExtractorWaterHeaterDownModes,
               &C::GetDeviceManagerExtractorWaterHeaterDownModes,
               &C::SetDeviceManagerExtractorWaterHeaterDownModes},
          }),
  });
}

}  // namespace loadwarden::loadwarden
