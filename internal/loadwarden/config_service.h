#pragma once
// The settings the loadwarden manager and its routes read and change, as the configuration
// service serves them: the loadwarden section, the device manager's start-up settings, and the
// whole configuration document for the report.
//
//   bool on = cfg.GetLoadwardenEnabled();                       // false unless configured
//   auto r = cfg.SetLoadwardenGuardInterval(std::chrono::seconds(10));   // saves the file
//
// Every setting but the three specials of the view is a row: the view reads and stores it by its
// row (Get and Set, which the named getters and setters only name). Getters never fail: a missing
// or unreadable setting gives its row's fallback. A setter stores the value and saves the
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
  std::vector<std::string> GetDeviceManagerExtractorThermostatDownModes() const {
    return Get(devicemanager::settings::kExtractorThermostatDownModes);
  }
  std::vector<std::string> GetDeviceManagerExtractorThermostatUpModes() const {
    return Get(devicemanager::settings::kExtractorThermostatUpModes);
  }
  std::vector<std::string> GetDeviceManagerExtractorWaterHeaterDownModes() const {
    return Get(devicemanager::settings::kExtractorWaterHeaterDownModes);
  }
  std::vector<std::string> GetDeviceManagerExtractorWaterHeaterUpModes() const {
    return Get(devicemanager::settings::kExtractorWaterHeaterUpModes);
  }
  devicemanager::ExtractorWhitelist GetDeviceManagerExtractorWhitelist() const {
    return Get(devicemanager::settings::kExtractorWhitelist);
  }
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

  base::Result<void> SetDeviceManagerExtractorThermostatDownModes(
      const std::vector<std::string>& v) {
    return Set(devicemanager::settings::kExtractorThermostatDownModes, v);
  }
  base::Result<void> SetDeviceManagerExtractorThermostatUpModes(const std::vector<std::string>& v) {
    return Set(devicemanager::settings::kExtractorThermostatUpModes, v);
  }
  base::Result<void> SetDeviceManagerExtractorWaterHeaterDownModes(
      const std::vector<std::string>& v) {
    return Set(devicemanager::settings::kExtractorWaterHeaterDownModes, v);
  }
  base::Result<void> SetDeviceManagerExtractorWaterHeaterUpModes(
      const std::vector<std::string>& v) {
    return Set(devicemanager::settings::kExtractorWaterHeaterUpModes, v);
  }
  base::Result<void> SetDeviceManagerExtractorWhitelist(
      const devicemanager::ExtractorWhitelist& v) {
    return Set(devicemanager::settings::kExtractorWhitelist, v);
  }
  base::Result<void> SetDeviceManagerPrimeIntegrityCheckInterval(const base::Duration& v) {
    return Set(devicemanager::settings::kPrimeIntegrityCheckInterval, v);
  }
  base::Result<void> SetDeviceManagerStoreMaxPowerRefreshInterval(const base::Duration& v) {
    return Set(devicemanager::settings::kStoreMaxPowerRefreshInterval, v);
  }
  base::Result<void> SetDeviceManagerStoreMeasurementRetention(const base::Duration& v) {
    return Set(devicemanager::settings::kStoreMeasurementRetention, v);
  }
  base::Result<void> SetLoadwardenDisableChargerPausing(const bool& v) {
    return Set(settings::kDisableChargerPausing, v);
  }
  base::Result<void> SetLoadwardenDisableChargerPhaseBalancing(const bool& v) {
    return Set(settings::kDisableChargerPhaseBalancing, v);
  }
  base::Result<void> SetLoadwardenEnabled(const bool& v) { return Set(settings::kEnabled, v); }
  base::Result<void> SetLoadwardenExecutionCooldown(const base::Duration& v) {
    return Set(settings::kExecutionCooldown, v);
  }
  base::Result<void> SetLoadwardenGuardInterval(const base::Duration& v) {
    return Set(settings::kGuardInterval, v);
  }
  base::Result<void> SetLoadwardenReporterInterval(const base::Duration& v) {
    return Set(settings::kReporterInterval, v);
  }
};

}  // namespace loadwarden::loadwarden
