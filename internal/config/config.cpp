#include "internal/config/config.h"

namespace loadwarden::config {

// The other seven lists of the document are plain vectors, which read a null as empty already.
void Config::Initialize() {
  if (!PriceGuard.ChargingSchedules) PriceGuard.ChargingSchedules.emplace();
  if (!BalanceGuard.ControlledDevices) BalanceGuard.ControlledDevices.emplace();
}

devicemanager::ExtractorConfig ExtractorConfigOf(const DeviceManagerConfig& dm) {
  return {.Whitelist = dm.ExtractorWhitelist,
          .Modes = {.ThermostatUpModes = dm.ExtractorThermostatUpModes,
                    .ThermostatDownModes = dm.ExtractorThermostatDownModes,
                    .WaterHeaterUpModes = dm.ExtractorWaterHeaterUpModes,
                    .WaterHeaterDownModes = dm.ExtractorWaterHeaterDownModes}};
}

}  // namespace loadwarden::config
