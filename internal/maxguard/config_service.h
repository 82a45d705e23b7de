#pragma once
// The max guard's settings as the configuration service serves them: section "max_guard" and the
// two loadwarden switches its cycle reads.
//
//   auto limit = cfg.GetMaxGuardHourlyEnergyLimit();           // 15 unless configured
//   auto r = cfg.SetMaxGuardScaleDownPeriod(std::chrono::minutes(15));   // saves the file
//
// Getters never fail: a number stored as 0 and a duration text that does not parse give the
// fallback. A setter stores the value as given (its route validates) and saves the file; its
// error is the save's.
//
// Implementations must be safe from any thread: the routes run on the router's workers, the
// cycle on the guard task's and the change handler's threads.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace loadwarden::maxguard {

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
  virtual base::Duration GetMaxGuardGuardInterval() const = 0;        // 30s
  virtual double GetMaxGuardHourlyEnergyLimit() const = 0;            // kWh, 15
  virtual base::Duration GetMaxGuardMinimalTimeLeft() const = 0;      // 10m0s
  virtual base::Duration GetMaxGuardPowerRefreshInterval() const = 0; // 20s
  virtual base::Duration GetMaxGuardReporterInterval() const = 0;     // 30s
  virtual double GetMaxGuardSafetyBuffer() const = 0;                 // share, 0.05
  virtual base::Duration GetMaxGuardScaleDownPeriod() const = 0;      // 10m0s
  virtual base::Duration GetMaxGuardTolerancePeriod() const = 0;      // 10m0s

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
