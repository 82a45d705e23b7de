#pragma once
// The max guard's settings as the configuration service serves them: section "max_guard" and the
// two loadwarden switches its cycle reads.
//
//   auto limit = cfg.GetMaxGuardHourlyEnergyLimit();           // the fallback unless configured
//   auto r = cfg.SetMaxGuardScaleDownPeriod(std::chrono::minutes(15));   // saves the file
//
// Getters never fail: a number stored as 0 and a duration text that does not parse give the
// fallback below. A setter stores the value as given (its route validates) and saves the file; its
// error is the save's.
//
// Implementations must be safe from any thread: the routes run on the router's workers, the
// cycle on the guard task's and the change handler's threads.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace loadwarden::maxguard {

// The settings' built-in fallbacks, written here only: the configuration service answers them,
// the guard's tasks put them in place of a negative interval, its fake starts at them.
inline constexpr base::Duration kFallbackGuardInterval = std::chrono::seconds(30);
inline constexpr double kFallbackHourlyEnergyLimit = 15;  // kWh
inline constexpr base::Duration kFallbackMinimalTimeLeft = std::chrono::minutes(10);
inline constexpr base::Duration kFallbackPowerRefreshInterval = std::chrono::seconds(20);
inline constexpr base::Duration kFallbackReporterInterval = std::chrono::seconds(30);
inline constexpr double kFallbackSafetyBuffer = 0.05;  // share of the limit
inline constexpr base::Duration kFallbackScaleDownPeriod = std::chrono::minutes(10);
inline constexpr base::Duration kFallbackTolerancePeriod = std::chrono::minutes(10);

class ConfigService {
 public:
  virtual ~ConfigService() = default;

  // False when absent.
  virtual bool GetLoadwardenDisableChargerPausing() const = 0;
  // False when absent.
  virtual bool GetLoadwardenDisableChargerPhaseBalancing() const = 0;
  // The whole section "max_guard" as stored, as compact JSON: its record belongs to the
  // configuration model, above this package, so it crosses as text.
  virtual base::Result<std::string> GetMaxGuardConfigJSON() const = 0;
  // Controller ids; empty when absent.
  virtual std::vector<std::int64_t> GetMaxGuardControlledDevices() const = 0;
  virtual base::Duration GetMaxGuardGuardInterval() const = 0;
  virtual double GetMaxGuardHourlyEnergyLimit() const = 0;  // kWh
  virtual base::Duration GetMaxGuardMinimalTimeLeft() const = 0;
  virtual base::Duration GetMaxGuardPowerRefreshInterval() const = 0;
  virtual base::Duration GetMaxGuardReporterInterval() const = 0;
  virtual double GetMaxGuardSafetyBuffer() const = 0;  // share of the limit
  virtual base::Duration GetMaxGuardScaleDownPeriod() const = 0;
  virtual base::Duration GetMaxGuardTolerancePeriod() const = 0;

  virtual base::Result<void> SetMaxGuardControlledDevices(const std::vector<std::int64_t>& v) = 0;
  virtual base::Result<void> SetMaxGuardGuardInterval(const base::Duration& v) = 0;
  virtual base::Result<void> SetMaxGuardHourlyEnergyLimit(const double& v) = 0;
  virtual base::Result<void> SetMaxGuardMinimalTimeLeft(const base::Duration& v) = 0;
  virtual base::Result<void> SetMaxGuardPowerRefreshInterval(const base::Duration& v) = 0;
  virtual base::Result<void> SetMaxGuardReporterInterval(const base::Duration& v) = 0;
  virtual base::Result<void> SetMaxGuardSafetyBuffer(const double& v) = 0;
  virtual base::Result<void> SetMaxGuardScaleDownPeriod(const base::Duration& v) = 0;
  virtual base::Result<void> SetMaxGuardTolerancePeriod(const base::Duration& v) = 0;
};

}  // namespace loadwarden::maxguard
