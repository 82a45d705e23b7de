#pragma once
// The device manager's views of the configuration service: the store's and the manager's, each
// read once, when its reader is built, and the fallbacks of the settings they read.
//
//   auto store = NewStore(extractor, observer, primeClient, history, events, cfg, env);
//   auto manager = NewManager(mqtt, bus, cfg, env);   // cfg as ManagerConfigService
//
// Both read their rows only (ReadSettings). Getters never fail: a setting that is missing or does
// not parse gives its row's fallback.
// Implementations must be safe from any thread.
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "base/time.h"
#include "brackenfold/config/setting.h"
#include "brackenfold/prime/observer/observer.h"
#include "internal/devicemanager/extractor.h"

namespace loadwarden::devicemanager {

// The service whose routes serve the device manager's settings.
inline constexpr const char* kServiceName = "loadwarden";

// The device manager section's duration settings, one row each: the configuration service reads
// and stores them by their row. The first three have routes, in this order, beside the loadwarden
// settings; the integrity check interval's fallback lives with the observer that reads it. The
// two back-offs and the two confirmation time-outs have no routes.
namespace settings {
using brackenfold::config::DurationSetting;
inline constexpr DurationSetting kPrimeIntegrityCheckInterval{
    .Section = "device_manager",
    .Key = "prime_integrity_check_interval",
    .Fallback = brackenfold::prime::observer::kFallbackIntegrityInterval,
    .Service = kServiceName};
// An empty retention would empty every measurement series as each point comes in.
inline constexpr DurationSetting kStoreMeasurementRetention{.Section = "device_manager",
                                                            .Key = "store_measurement_retention",
                                                            .Fallback = std::chrono::hours(24),
                                                            .Positive = true,
                                                            .Service = kServiceName};
inline constexpr DurationSetting kStoreMaxPowerRefreshInterval{
    .Section = "device_manager",
    .Key = "store_max_power_refresh_interval",
    .Fallback = std::chrono::hours(24),
    .Service = kServiceName};
inline constexpr DurationSetting kManualControlBackoff{.Section = "device_manager",
                                                       .Key = "manual_control_backoff",
                                                       .Fallback = std::chrono::seconds(15)};
inline constexpr DurationSetting kAutoStartBackoff{
    .Section = "device_manager", .Key = "auto_start_backoff", .Fallback = std::chrono::seconds(30)};
// How long a command waits for its device's confirming report: a device of a native adapter,
// and every other device.
inline constexpr DurationSetting kDeviceTimeout{
    .Section = "device_manager", .Key = "device_timeout", .Fallback = std::chrono::seconds(30)};
inline constexpr DurationSetting kCloudDeviceTimeout{.Section = "device_manager",
                                                     .Key = "cloud_device_timeout",
                                                     .Fallback = std::chrono::seconds(60)};
inline constexpr DurationSetting kDurations[] = {
    kPrimeIntegrityCheckInterval, kStoreMeasurementRetention, kStoreMaxPowerRefreshInterval,
    kManualControlBackoff,        kAutoStartBackoff,          kDeviceTimeout,
    kCloudDeviceTimeout};

// The extractor's whitelist and mode lists, as stored, in the order of their routes beside the
// loadwarden settings; the file keeps two of them under later keys than their routes' names.
using Modes = brackenfold::config::Setting<std::vector<std::string>>;
inline constexpr brackenfold::config::Setting<ExtractorWhitelist> kExtractorWhitelist{
    .Section = "device_manager",
    .Key = "extractor_whitelist_v6",
    .Service = kServiceName,
    .Route = "extractor_whitelist"};
inline constexpr Modes kExtractorThermostatUpModes{
    .Section = "device_manager", .Key = "extractor_thermostat_up_modes", .Service = kServiceName};
inline constexpr Modes kExtractorThermostatDownModes{.Section = "device_manager",
                                                     .Key = "extractor_thermostat_down_modes_v3",
                                                     .Service = kServiceName,
                                                     .Route = "extractor_thermostat_down_modes"};
inline constexpr Modes kExtractorWaterHeaterUpModes{
    .Section = "device_manager", .Key = "extractor_water_heater_up_modes", .Service = kServiceName};
inline constexpr Modes kExtractorWaterHeaterDownModes{.Section = "device_manager",
                                                      .Key = "extractor_water_heater_down_modes",
                                                      .Service = kServiceName};
// Every row but the durations.
inline constexpr std::tuple kSettings{kExtractorWhitelist, kExtractorThermostatUpModes,
                                      kExtractorThermostatDownModes, kExtractorWaterHeaterUpModes,
                                      kExtractorWaterHeaterDownModes};
}  // namespace settings

// The store's view of the configuration, read once when the store is built.
class ConfigService : public brackenfold::config::ReadSettings<base::Duration> {
 public:
  virtual ~ConfigService() = default;
  // How long readings stay in a device's series ("store_measurement_retention").
  base::Duration GetDeviceManagerStoreMeasurementRetention() const {
    return Get(settings::kStoreMeasurementRetention);
  }
  // How often the meters' maximum power is reloaded ("store_max_power_refresh_interval").
  base::Duration GetDeviceManagerStoreMaxPowerRefreshInterval() const {
    return Get(settings::kStoreMaxPowerRefreshInterval);
  }
};

// The device-manager settings the manager reads, once, when it is built.
class ManagerConfigService : public brackenfold::config::ReadSettings<base::Duration> {
 public:
  virtual ~ManagerConfigService() = default;
  base::Duration GetDeviceManagerManualControlBackoff() const {
    return Get(settings::kManualControlBackoff);
  }
  base::Duration GetDeviceManagerAutoStartBackoff() const {
    return Get(settings::kAutoStartBackoff);
  }
  base::Duration GetDeviceManagerDeviceTimeout() const { return Get(settings::kDeviceTimeout); }
  base::Duration GetDeviceManagerCloudDeviceTimeout() const {
    return Get(settings::kCloudDeviceTimeout);
  }
};

}  // namespace loadwarden::devicemanager
