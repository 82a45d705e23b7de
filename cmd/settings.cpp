/*
 * Fills one configuration record from files and answers duration getters from it. LoadConfig seeds
 * the framework's part of the record, then has a storage made over that same record load the files
 * into it. The getters parse their stored text again at each call through ParseOr.
 */
#include "cmd/settings.h"

#include <chrono>
#include <string_view>

#include "base/duration/duration.h"

namespace loadwarden::cmd {

namespace {

using namespace std::chrono_literals;

base::Duration ParseOr(std::string_view text, base::Duration fallback) {
  // The test is whether the text parsed, not what it came to: "0s" gives zero, while "90", which
  // has no unit, gives the fallback.
  auto d = base::ParseDuration(text);
  return d ? *d : fallback;
}

}  // namespace

base::Result<Config> LoadConfig(const std::string& workDir, const std::string& configDir) {
  Config config;
  // Assigns the base part only, and before the load: done afterwards, it would overwrite the
  // framework keys just read from the files.
  static_cast<brackenfold::config::Default&>(config) =
      brackenfold::config::NewCanonicalDefault(workDir, configDir);
  auto storage = brackenfold::config::NewCanonicalStorage(config, workDir, configDir);
  // On failure the partly filled record is dropped and only the error is returned.
  if (auto r = storage->Load(); !r) return std::unexpected(r.error());
  return config;
}

devicemanager::ExtractorConfig ExtractorConfigOf(const DeviceManagerConfig& dm) {
  return {.Whitelist = dm.ExtractorWhitelist,
          .Modes = {.ThermostatUpModes = dm.ExtractorThermostatUpModes,
                    .ThermostatDownModes = dm.ExtractorThermostatDownModes,
                    .WaterHeaterUpModes = dm.ExtractorWaterHeaterUpModes,
                    .WaterHeaterDownModes = dm.ExtractorWaterHeaterDownModes}};
}

base::Duration Settings::GetDeviceManagerPrimeIntegrityCheckInterval() const {
  return ParseOr(config_.DeviceManager.PrimeIntegrityCheckInterval, 24h);
}

base::Duration Settings::GetDeviceManagerStoreMeasurementRetention() const {
  return ParseOr(config_.DeviceManager.StoreMeasurementRetention, 24h);
}

base::Duration Settings::GetDeviceManagerStoreMaxPowerRefreshInterval() const {
  return ParseOr(config_.DeviceManager.StoreMaxPowerRefreshInterval, 24h);
}

base::Duration Settings::GetDeviceManagerManualControlBackoff() const {
  return ParseOr(config_.DeviceManager.ManualControlBackoff, 15s);
}

base::Duration Settings::GetDeviceManagerAutoStartBackoff() const {
  return ParseOr(config_.DeviceManager.AutoStartBackoff, 30s);
}

}  // namespace loadwarden::cmd
