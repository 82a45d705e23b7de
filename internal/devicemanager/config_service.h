#pragma once
// The device manager's views of the configuration service: the store's and the manager's, each
// read once, when its reader is built, and the fallbacks of the settings they read.
//
//   auto store = NewStore(extractor, observer, primeClient, history, events, cfg);
//   auto manager = NewManager(mqtt, bus, cfg, clock, stop);   // cfg as ManagerConfigService
//
// Getters never fail: a setting that is missing or does not parse gives its fallback.
// Implementations must be safe from any thread.
#include <chrono>

#include "base/time.h"

namespace loadwarden::devicemanager {

// The settings' built-in fallbacks, written here only: the configuration service answers them,
// the manager puts the back-offs' in place of a zero, the fakes start at them. The integrity
// check interval's lives with the observer that reads it.
inline constexpr base::Duration kFallbackStoreMeasurementRetention = std::chrono::hours(24);
inline constexpr base::Duration kFallbackStoreMaxPowerRefreshInterval = std::chrono::hours(24);
inline constexpr base::Duration kFallbackManualControlBackoff = std::chrono::seconds(15);
inline constexpr base::Duration kFallbackAutoStartBackoff = std::chrono::seconds(30);

// The store's view of the configuration, read once when the store is built.
class ConfigService {
 public:
  virtual ~ConfigService() = default;
  // How long readings stay in a device's series ("store_measurement_retention").
  virtual base::Duration GetDeviceManagerStoreMeasurementRetention() const = 0;
  // How often the meters' maximum power is reloaded ("store_max_power_refresh_interval").
  virtual base::Duration GetDeviceManagerStoreMaxPowerRefreshInterval() const = 0;
};

// The device-manager settings the manager reads, once, when it is built.
class ManagerConfigService {
 public:
  virtual ~ManagerConfigService() = default;
  virtual base::Duration GetDeviceManagerManualControlBackoff() const = 0;
  virtual base::Duration GetDeviceManagerAutoStartBackoff() const = 0;
};

}  // namespace loadwarden::devicemanager
