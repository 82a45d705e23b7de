#pragma once
// The settings the loadwarden manager and its routes read and change, as the configuration
// service serves them: the loadwarden section, the device manager's start-up settings, and the
// whole configuration document for the report.
//
//   bool on = cfg.GetLoadwardenEnabled();                       // false unless configured
//   auto r = cfg.SetLoadwardenGuardInterval(std::chrono::seconds(10));   // saves the file
//
// Getters never fail: a missing or unreadable setting gives its built-in fallback. A setter
// stores the value and saves the configuration file; its error is the save's.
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
#include "internal/devicemanager/extractor.h"

namespace loadwarden::loadwarden {

// The loadwarden section's duration settings, one row each, in the order of their routes: the
// configuration service reads and stores them by their row, the routes are made from it. The
// device manager's settings served here have their rows in devicemanager/config_service.h.
namespace settings {
using brackenfold::config::DurationSetting;
inline constexpr DurationSetting kGuardInterval{.Section = "loadwarden",
                                                .Key = "guard_interval",
                                                .Fallback = std::chrono::seconds(30),
                                                .Service = "loadwarden"};
inline constexpr DurationSetting kReporterInterval{.Section = "loadwarden",
                                                   .Key = "reporter_interval",
                                                   .Fallback = std::chrono::seconds(30),
                                                   .Service = "loadwarden"};
inline constexpr DurationSetting kExecutionCooldown{.Section = "loadwarden",
                                                    .Key = "execution_cooldown",
                                                    .Fallback = std::chrono::seconds(30),
                                                    .Service = "loadwarden"};
inline constexpr DurationSetting kDurations[] = {kGuardInterval, kReporterInterval,
                                                 kExecutionCooldown};

// The section's flags, in the order of their routes. A set of "enabled" also stamps when it last
// changed, and is announced: the manager waits for its change.
using Flag = brackenfold::config::Setting<bool>;
inline constexpr Flag kEnabled{
    .Section = "loadwarden", .Key = "enabled", .Service = "loadwarden", .Announced = true};
inline constexpr Flag kDisableChargerPhaseBalancing{
    .Section = "loadwarden", .Key = "disable_charger_phase_balancing", .Service = "loadwarden"};
inline constexpr Flag kDisableChargerPausing{
    .Section = "loadwarden", .Key = "disable_charger_pausing", .Service = "loadwarden"};
// Every row but the durations.
inline constexpr std::tuple kSettings{kEnabled, kDisableChargerPhaseBalancing,
                                      kDisableChargerPausing};
}  // namespace settings

// The built-in fallbacks: the configuration service answers them, the tasks put a negative
// interval's in its place, the fake starts at them.
inline constexpr base::Duration kFallbackExecutionCooldown = settings::kExecutionCooldown.Fallback;
inline constexpr base::Duration kFallbackGuardInterval = settings::kGuardInterval.Fallback;
inline constexpr base::Duration kFallbackReporterInterval = settings::kReporterInterval.Fallback;

class ConfigService {
 public:
  virtual ~ConfigService() = default;

  virtual std::vector<std::string> GetDeviceManagerExtractorThermostatDownModes() const = 0;
  virtual std::vector<std::string> GetDeviceManagerExtractorThermostatUpModes() const = 0;
  virtual std::vector<std::string> GetDeviceManagerExtractorWaterHeaterDownModes() const = 0;
  virtual std::vector<std::string> GetDeviceManagerExtractorWaterHeaterUpModes() const = 0;
  virtual devicemanager::ExtractorWhitelist GetDeviceManagerExtractorWhitelist() const = 0;
  virtual base::Duration GetDeviceManagerPrimeIntegrityCheckInterval() const = 0;
  virtual base::Duration GetDeviceManagerStoreMaxPowerRefreshInterval() const = 0;
  virtual base::Duration GetDeviceManagerStoreMeasurementRetention() const = 0;
  // The eight sections of the configuration document as compact JSON; the document's record
  // belongs to the configuration model, above this package, so it crosses as text.
  virtual base::Result<std::string> GetLoadwardenConfigJSON() const = 0;
  // The guards' controlled-device lists together, ascending, each id once.
  virtual std::vector<std::int64_t> GetLoadwardenControlledDevices() const = 0;
  virtual bool GetLoadwardenDisableChargerPausing() const = 0;
  virtual bool GetLoadwardenDisableChargerPhaseBalancing() const = 0;
  // False when absent.
  virtual bool GetLoadwardenEnabled() const = 0;
  virtual base::Time GetLoadwardenEnabledLastChange() const = 0;
  virtual base::Duration GetLoadwardenExecutionCooldown() const = 0;
  // Read once, when the task list is built.
  virtual base::Duration GetLoadwardenGuardInterval() const = 0;
  // Read once, when the task list is built.
  virtual base::Duration GetLoadwardenReporterInterval() const = 0;

  virtual base::Result<void> SetDeviceManagerExtractorThermostatDownModes(
      const std::vector<std::string>& v) = 0;
  virtual base::Result<void> SetDeviceManagerExtractorThermostatUpModes(
      const std::vector<std::string>& v) = 0;
  virtual base::Result<void> SetDeviceManagerExtractorWaterHeaterDownModes(
      const std::vector<std::string>& v) = 0;
  virtual base::Result<void> SetDeviceManagerExtractorWaterHeaterUpModes(
      const std::vector<std::string>& v) = 0;
  virtual base::Result<void> SetDeviceManagerExtractorWhitelist(
      const devicemanager::ExtractorWhitelist& v) = 0;
  virtual base::Result<void> SetDeviceManagerPrimeIntegrityCheckInterval(
      const base::Duration& v) = 0;
  virtual base::Result<void> SetDeviceManagerStoreMaxPowerRefreshInterval(
      const base::Duration& v) = 0;
  virtual base::Result<void> SetDeviceManagerStoreMeasurementRetention(const base::Duration& v) = 0;
  virtual base::Result<void> SetLoadwardenDisableChargerPausing(const bool& v) = 0;
  virtual base::Result<void> SetLoadwardenDisableChargerPhaseBalancing(const bool& v) = 0;
  // Also stamps when "enabled" last changed.
  virtual base::Result<void> SetLoadwardenEnabled(const bool& v) = 0;
  virtual base::Result<void> SetLoadwardenExecutionCooldown(const base::Duration& v) = 0;
  virtual base::Result<void> SetLoadwardenGuardInterval(const base::Duration& v) = 0;
  virtual base::Result<void> SetLoadwardenReporterInterval(const base::Duration& v) = 0;
};

}  // namespace loadwarden::loadwarden
