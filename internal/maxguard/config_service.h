#pragma once
// The max guard's settings as the configuration service serves them: section "max_guard" and the
// two loadwarden switches its cycle reads.
//
//   auto limit = cfg.GetMaxGuardHourlyEnergyLimit();           // the fallback unless configured
//   auto r = cfg.Set(settings::kScaleDownPeriod, std::chrono::minutes(15));   // saves the file
//
// Every setting is a row (its own below, the two switches loadwarden's), which the view reads and
// stores by Get(row) and Set(row, v); its named getters only name them. Getters never fail: a
// number stored as 0 and a duration text that does not parse give the row's fallback. A set stores
// the value as given (its route validates) and saves the file; its error is the save's.
//
// Implementations must be safe from any thread: the routes run on the router's workers, the
// cycle on the guard task's and the change handler's threads.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "brackenfold/config/setting.h"
#include "internal/loadwarden/config_service.h"

namespace loadwarden::maxguard {

// The service's name in its entries, replies, log lines, subscriptions and setting routes.
inline constexpr const char* kServiceName = "max_guard";

// The duration settings, one row each: the configuration service reads and stores them by their
// row, the routes are made from it.
namespace settings {
using brackenfold::config::DurationSetting;
inline constexpr DurationSetting kGuardInterval{.Section = "max_guard",
                                                .Key = "guard_interval",
                                                .Fallback = std::chrono::seconds(30),
                                                .Service = kServiceName};
inline constexpr DurationSetting kPowerRefreshInterval{.Section = "max_guard",
                                                       .Key = "power_refresh_interval",
                                                       .Fallback = std::chrono::seconds(20),
                                                       .Service = kServiceName};
inline constexpr DurationSetting kScaleDownPeriod{.Section = "max_guard",
                                                  .Key = "scale_down_period",
                                                  .Fallback = std::chrono::minutes(10),
                                                  .Service = kServiceName};
inline constexpr DurationSetting kTolerancePeriod{.Section = "max_guard",
                                                  .Key = "tolerance_period",
                                                  .Fallback = std::chrono::minutes(10),
                                                  .Service = kServiceName};
inline constexpr DurationSetting kMinimalTimeLeft{.Section = "max_guard",
                                                  .Key = "minimal_time_left",
                                                  .Fallback = std::chrono::minutes(10),
                                                  .Service = kServiceName};
inline constexpr DurationSetting kReporterInterval{.Section = "max_guard",
                                                   .Key = "reporter_interval",
                                                   .Fallback = std::chrono::seconds(30),
                                                   .Service = kServiceName};
// In the order of their routes.
inline constexpr DurationSetting kDurations[] = {kGuardInterval,   kPowerRefreshInterval,
                                                 kScaleDownPeriod, kTolerancePeriod,
                                                 kMinimalTimeLeft, kReporterInterval};

// The numbers' checks, as plain functions rather than IsBetween<0.0, 30.0>: clang 16, whose build
// checks the lock rules, takes no floating-point template argument.
inline base::Result<void> LimitBetween(const double& v) {
  return brackenfold::config::Between(0.0, 30.0)(v);
}
inline base::Result<void> LimitAboveZero(const double& v) {
  return brackenfold::config::Greater(0.0)(v);
}
inline base::Result<void> BufferBetween(const double& v) {
  return brackenfold::config::Between(0.01, 0.5)(v);
}

// The two numbers; a stored 0 reads as the fallback.
using Number = brackenfold::config::Setting<double>;
inline constexpr Number kHourlyEnergyLimit{.Section = "max_guard",
                                           .Key = "hourly_energy_limit",
                                           .Fallback = 15,  // kWh
                                           .Service = kServiceName,
                                           .Checks = {LimitBetween, LimitAboveZero}};
inline constexpr Number kSafetyBuffer{.Section = "max_guard",
                                      .Key = "safety_buffer",
                                      .Fallback = 0.05,  // share of the limit
                                      .Service = kServiceName,
                                      .Checks = {BufferBetween}};
// As stored. A set is announced, and its route also keeps it to the devices the manager finds
// eligible.
inline constexpr brackenfold::config::Setting<std::vector<std::int64_t>> kControlledDevices{
    .Section = "max_guard",
    .Key = "controlled_devices",
    .Service = kServiceName,
    .Announced = true};
// Every row but the durations, in the order of their routes.
inline constexpr std::tuple kSettings{kHourlyEnergyLimit, kControlledDevices, kSafetyBuffer};
}  // namespace settings

class ConfigService : public brackenfold::config::Settings<base::Duration, bool, double,
                                                           std::vector<std::int64_t>> {
 public:
  virtual ~ConfigService() = default;

  // The whole section "max_guard" as stored, as compact JSON: its record belongs to the
  // configuration model, above this package, so it crosses as text.
  virtual base::Result<std::string> GetMaxGuardConfigJSON() const = 0;

  // The rows by name.
  bool GetLoadwardenDisableChargerPausing() const {
    return Get(loadwarden::settings::kDisableChargerPausing);
  }
  bool GetLoadwardenDisableChargerPhaseBalancing() const {
    return Get(loadwarden::settings::kDisableChargerPhaseBalancing);
  }
  // Controller ids; empty when absent.
  std::vector<std::int64_t> GetMaxGuardControlledDevices() const {
    return Get(settings::kControlledDevices);
  }
  base::Duration GetMaxGuardGuardInterval() const { return Get(settings::kGuardInterval); }
  double GetMaxGuardHourlyEnergyLimit() const { return Get(settings::kHourlyEnergyLimit); }  // kWh
  base::Duration GetMaxGuardMinimalTimeLeft() const { return Get(settings::kMinimalTimeLeft); }
  base::Duration GetMaxGuardPowerRefreshInterval() const {
    return Get(settings::kPowerRefreshInterval);
  }
  base::Duration GetMaxGuardReporterInterval() const { return Get(settings::kReporterInterval); }
  double GetMaxGuardSafetyBuffer() const { return Get(settings::kSafetyBuffer); }  // of the limit
  base::Duration GetMaxGuardScaleDownPeriod() const { return Get(settings::kScaleDownPeriod); }
  base::Duration GetMaxGuardTolerancePeriod() const { return Get(settings::kTolerancePeriod); }
};

}  // namespace loadwarden::maxguard
