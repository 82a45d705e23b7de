#pragma once
// The settings the loadwarden manager and its routes read and change, as the configuration
// service serves them: the loadwarden section, the device manager's start-up settings, and the
// whole configuration document for the report.
//
//   bool on = cfg.GetLoadwardenEnabled();                       // false unless configured
//   auto r = cfg.Set(settings::kGuardInterval, std::chrono::seconds(10));   // saves the file
//
// Every setting is a row, which the view reads and stores by Get(row) and Set(row, v); its named
// getters only name the rows the package reads. What is no row (the document, the guards' lists
// together, when "enabled" was last set) has a getter of its own. Getters never fail: a missing
// or unreadable setting gives its row's fallback. A set stores the value and saves the
// configuration file; its error is the save's.
//
// Implementations must be safe from any thread: the routes run on the router's workers and the
// manager reads "enabled" from task and handler threads.
#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "brackenfold/config/setting.h"
#include "internal/devicemanager/config_service.h"
#include "internal/devicemanager/extractor.h"

namespace loadwarden::loadwarden {

// The service's name in its replies, reports, log lines, subscriptions and setting routes.
inline constexpr const char* kServiceName = "loadwarden";

// The loadwarden section's duration settings, one row each, in the order of their routes: the
// configuration service reads and stores them by their row, the routes are made from it. The
// device manager's settings served here have their rows in devicemanager/config_service.h.
namespace settings {
using brackenfold::config::DurationSetting;
inline constexpr DurationSetting kGuardInterval{.Section = "loadwarden",
                                                .Key = "guard_interval",
                                                .Fallback = std::chrono::seconds(30),
                                                .Service = kServiceName};
inline constexpr DurationSetting kReporterInterval{.Section = "loadwarden",
                                                   .Key = "reporter_interval",
                                                   .Fallback = std::chrono::seconds(30),
                                                   .Service = kServiceName};
inline constexpr DurationSetting kExecutionCooldown{.Section = "loadwarden",
                                                    .Key = "execution_cooldown",
                                                    .Fallback = std::chrono::seconds(30),
                                                    .Service = kServiceName};
inline constexpr DurationSetting kDurations[] = {kGuardInterval, kReporterInterval,
                                                 kExecutionCooldown};

// The section's flags, in the order of their routes. A set of "enabled" also stamps when it last
// changed, and is announced: the manager waits for its change.
using Flag = brackenfold::config::Setting<bool>;
inline constexpr Flag kEnabled{
    .Section = "loadwarden", .Key = "enabled", .Service = kServiceName, .Announced = true};
inline constexpr Flag kDisableChargerPhaseBalancing{
    .Section = "loadwarden", .Key = "disable_charger_phase_balancing", .Service = kServiceName};
inline constexpr Flag kDisableChargerPausing{
    .Section = "loadwarden", .Key = "disable_charger_pausing", .Service = kServiceName};
// Every row but the durations.
inline constexpr std::tuple kSettings{kEnabled, kDisableChargerPhaseBalancing,
                                      kDisableChargerPausing};
}  // namespace settings

class ConfigService
    : public brackenfold::config::Settings<base::Duration, bool, std::vector<std::string>,
                                           devicemanager::ExtractorWhitelist> {
 public:
  virtual ~ConfigService() = default;

  // The eight sections of the configuration document as compact JSON; the document's record
  // belongs to the configuration model, above this package, so it crosses as text.
  virtual base::Result<std::string> GetLoadwardenConfigJSON() const = 0;
  // The guards' controlled-device lists together, ascending, each id once.
  virtual std::vector<std::int64_t> GetLoadwardenControlledDevices() const = 0;
  // When "enabled" was last set; zero when never.
  virtual base::Time GetLoadwardenEnabledLastChange() const = 0;

  // The rows by name.
  base::Duration GetDeviceManagerPrimeIntegrityCheckInterval() const {
    return Get(devicemanager::settings::kPrimeIntegrityCheckInterval);
  }
  base::Duration GetDeviceManagerStoreMaxPowerRefreshInterval() const {
    return Get(devicemanager::settings::kStoreMaxPowerRefreshInterval);
  }
  base::Duration GetDeviceManagerStoreMeasurementRetention() const {
    return Get(devicemanager::settings::kStoreMeasurementRetention);
  }
  bool GetLoadwardenDisableChargerPausing() const { return Get(settings::kDisableChargerPausing); }
  bool GetLoadwardenDisableChargerPhaseBalancing() const {
    return Get(settings::kDisableChargerPhaseBalancing);
  }
  // False when absent. A set also stamps when it last changed.
  bool GetLoadwardenEnabled() const { return Get(settings::kEnabled); }
  base::Duration GetLoadwardenExecutionCooldown() const {
    return Get(settings::kExecutionCooldown);
  }
  // Read once, when the task list is built.
  base::Duration GetLoadwardenGuardInterval() const { return Get(settings::kGuardInterval); }
  // Read once, when the task list is built.
  base::Duration GetLoadwardenReporterInterval() const { return Get(settings::kReporterInterval); }
};

}  // namespace loadwarden::loadwarden
