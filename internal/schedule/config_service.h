#pragma once
// The settings the scheduler and the operation logger read, as the configuration service serves
// them. Getters never fail: a missing or unreadable setting gives its built-in fallback.
//
//   base::Duration keep = cfg.GetScheduleScheduleRetention();   // 336h unless configured
//
// Implementations must be safe from any thread and must not call into the scheduler or the
// logger: both read settings while holding their own locks.
#include <cstdint>
#include <vector>

#include "base/time.h"

namespace loadwarden::schedule {

class ConfigService {
 public:
  virtual ~ConfigService() = default;
  // The loadwarden "enabled" setting; false when absent.
  virtual bool GetLoadwardenEnabled() const = 0;
  // The guards' controlled-device lists together, ascending, each id once.
  virtual std::vector<std::int64_t> GetLoadwardenControlledDevices() const = 0;
  // How long a stored operation log lives; 0 or less keeps it for good. Fallback 336h.
  virtual base::Duration GetScheduleLogRetention() const = 0;
  // The operation logs kept in memory. Fallback 24h.
  virtual base::Duration GetScheduleRecentLogRetention() const = 0;
  // The spans held in memory, counted back from now. Fallback 48h.
  virtual base::Duration GetScheduleRecentScheduleRetention() const = 0;
  // How long a stored span lives after its last save. Fallback 336h.
  virtual base::Duration GetScheduleScheduleRetention() const = 0;
};

}  // namespace loadwarden::schedule
