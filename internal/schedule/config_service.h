#pragma once
// The settings the scheduler, the operation logger and the schedule commands read and change, as
// the configuration service serves them. Every "schedule" setting is a row, which the view reads
// and stores by Get(row) and Set(row, v); its named getters only name them. Getters never fail: a
// missing or unreadable setting gives its row's fallback. Sets store the value and save the
// configuration at once.
//
//   base::Duration keep = cfg.GetScheduleScheduleRetention();   // the fallback unless configured
//   if (auto r = cfg.Set(settings::kLogRetention, 72h); !r) return r;  // the save's failure
//
// Implementations must be safe from any thread and must not call into the scheduler or the
// logger: both read settings while holding their own locks.
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "brackenfold/config/setting.h"

namespace loadwarden::schedule {

// The service's name in its commands' replies, its report and its setting routes.
inline constexpr const char* kServiceName = "schedule";

// The duration settings, one row each, in the order of their routes: the configuration service
// reads and stores them by their row, the routes are made from it.
namespace settings {
using brackenfold::config::DurationSetting;
inline constexpr DurationSetting kScheduleRetention{.Section = "schedule",
                                                    .Key = "schedule_retention",
                                                    .Fallback = std::chrono::hours(336),
                                                    .Service = kServiceName};
inline constexpr DurationSetting kRecentScheduleRetention{.Section = "schedule",
                                                          .Key = "recent_schedule_retention",
                                                          .Fallback = std::chrono::hours(48),
                                                          .Service = kServiceName};
inline constexpr DurationSetting kLogRetention{.Section = "schedule",
                                               .Key = "log_retention",
                                               .Fallback = std::chrono::hours(336),
                                               .Service = kServiceName};
inline constexpr DurationSetting kRecentLogRetention{.Section = "schedule",
                                                     .Key = "recent_log_retention",
                                                     .Fallback = std::chrono::hours(24),
                                                     .Service = kServiceName};
inline constexpr DurationSetting kReporterInterval{.Section = "schedule",
                                                   .Key = "reporter_interval",
                                                   .Fallback = std::chrono::seconds(30),
                                                   .Service = kServiceName};
inline constexpr DurationSetting kDurations[] = {kScheduleRetention, kRecentScheduleRetention,
                                                 kLogRetention, kRecentLogRetention,
                                                 kReporterInterval};
}  // namespace settings

class ConfigService : public brackenfold::config::Settings<base::Duration> {
 public:
  virtual ~ConfigService() = default;
  // The loadwarden "enabled" setting; false when absent. Named here, since its row belongs to a
  // package above this one.
  virtual bool GetLoadwardenEnabled() const = 0;
  // The guards' controlled-device lists together, ascending, each id once.
  virtual std::vector<std::int64_t> GetLoadwardenControlledDevices() const = 0;
  // The max guard's controlled devices: the merge gives a charger it bounds no phases or raise
  // that wait for its power before it has said it. Empty when absent. Named here, since its row
  // is the max guard's, in a package above this one.
  virtual std::vector<std::int64_t> GetMaxGuardControlledDevices() const = 0;

  // The rows by name.
  // How long a stored operation log lives; 0 or less keeps it for good.
  base::Duration GetScheduleLogRetention() const { return Get(settings::kLogRetention); }
  // The operation logs kept in memory.
  base::Duration GetScheduleRecentLogRetention() const {
    return Get(settings::kRecentLogRetention);
  }
  // The spans held in memory, counted back from now.
  base::Duration GetScheduleRecentScheduleRetention() const {
    return Get(settings::kRecentScheduleRetention);
  }
  // How long a stored span lives after its last save.
  base::Duration GetScheduleScheduleRetention() const { return Get(settings::kScheduleRetention); }
  // How often the effective schedule is reported.
  base::Duration GetScheduleReporterInterval() const { return Get(settings::kReporterInterval); }
};

}  // namespace loadwarden::schedule
