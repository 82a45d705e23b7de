#pragma once
// The service's configuration record as the executable loads it, and the settings the components
// read from it once at start-up, with their built-in fallbacks.
//
//   auto config = LoadConfig(workDir, configDir);   // defaults file, then the data file over it
//   if (!config) log::Fatal("failed to load configuration", {{"error", config.error().Text()}});
//   Settings settings(*config);
//   auto observer = observer::New(client, events, settings, {"device"});
//
// The record holds the broker's and InfluxDB's passwords: it is never logged, and no error text
// made here quotes it.
//
// A Settings holds its own copy of the record, made on the main thread before any other thread
// runs, and never changes; any thread may read it.
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "brackenfold/config/default.h"
#include "brackenfold/prime/observer/observer.h"
#include "internal/devicemanager/extractor.h"
#include "internal/devicemanager/manager.h"
#include "internal/devicemanager/store.h"

namespace loadwarden::cmd {

// The section "device_manager". Durations stay the text the file holds and are parsed when they
// are read, so a malformed one never stops the load; its getter falls back instead.
struct DeviceManagerConfig {
  std::string PrimeIntegrityCheckInterval;
  std::string StoreMeasurementRetention;
  std::string StoreMaxPowerRefreshInterval;
  devicemanager::ExtractorWhitelist ExtractorWhitelist;
  std::vector<std::string> ExtractorThermostatUpModes;
  std::vector<std::string> ExtractorThermostatDownModes;
  std::vector<std::string> ExtractorWaterHeaterUpModes;
  std::vector<std::string> ExtractorWaterHeaterDownModes;
  std::string ManualControlBackoff;
  std::string AutoStartBackoff;
};

// The framework's keys at the top level, then the InfluxDB keys, then the sections.
struct Config : brackenfold::config::Default {
  std::string InfluxDBURL;
  std::string InfluxDBUsername;
  std::string InfluxDBPassword;
  DeviceManagerConfig DeviceManager;
};

// Lays the defaults file "config.json" of `configDir`, then the data file of `workDir` (or its
// backup), over an empty record; fails when neither file can be read. Section objects merge key
// by key, so a data file need only hold what differs from the defaults.
base::Result<Config> LoadConfig(const std::string& workDir, const std::string& configDir);

// The device extractor's whitelist and mode lists, read straight from the section.
devicemanager::ExtractorConfig ExtractorConfigOf(const DeviceManagerConfig& section);

class Settings final : public brackenfold::prime::observer::ConfigService,
                       public devicemanager::ConfigService,
                       public devicemanager::ManagerConfigService {
 public:
  explicit Settings(Config config) : config_(std::move(config)) {}

  // The record as loaded, for the settings start-up reads straight from it.
  const Config& Record() const { return config_; }

  // Each duration is the stored text as it parses, zero and negative values included, and its
  // fallback when the text is empty or malformed: 24 h for the first three, 15 s and 30 s for
  // the device manager's back-offs.
  base::Duration GetDeviceManagerPrimeIntegrityCheckInterval() const override;
  base::Duration GetDeviceManagerStoreMeasurementRetention() const override;
  base::Duration GetDeviceManagerStoreMaxPowerRefreshInterval() const override;
  base::Duration GetDeviceManagerManualControlBackoff() const override;
  base::Duration GetDeviceManagerAutoStartBackoff() const override;

 private:
  const Config config_;
};

}  // namespace loadwarden::cmd

template <>
struct base::json::Fields<loadwarden::cmd::DeviceManagerConfig> {
  using R = loadwarden::cmd::DeviceManagerConfig;
  static constexpr auto value = std::tuple{
      Field("prime_integrity_check_interval", &R::PrimeIntegrityCheckInterval),
      Field("store_measurement_retention", &R::StoreMeasurementRetention),
      Field("store_max_power_refresh_interval", &R::StoreMaxPowerRefreshInterval),
      Field("extractor_whitelist_v6", &R::ExtractorWhitelist),
      Field("extractor_thermostat_up_modes", &R::ExtractorThermostatUpModes),
      Field("extractor_thermostat_down_modes_v3", &R::ExtractorThermostatDownModes),
      Field("extractor_water_heater_up_modes", &R::ExtractorWaterHeaterUpModes),
      Field("extractor_water_heater_down_modes", &R::ExtractorWaterHeaterDownModes),
      Field("manual_control_backoff", &R::ManualControlBackoff),
      Field("auto_start_backoff", &R::AutoStartBackoff),
  };
};

template <>
struct base::json::Fields<loadwarden::cmd::Config> {
  using R = loadwarden::cmd::Config;
  static constexpr auto value =
      std::tuple_cat(base::json::Fields<brackenfold::config::Default>::value,
                     std::tuple{
                         Field("influx_db_url", &R::InfluxDBURL),
                         Field("influx_db_user", &R::InfluxDBUsername),
                         Field("influx_db_password", &R::InfluxDBPassword),
                         Field("device_manager", &R::DeviceManager),
                     });
};
