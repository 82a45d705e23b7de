#pragma once
// The activation reporter's two views of the configuration service: `ConfigService`, the five
// "reporter" settings as its routes and its task read and change them, and `configService`, what
// each report run reads.
//
//   auto routes = reporter::Route(cfg);                       // cfg as ConfigService
//   auto activation = reporter::NewActivationReporter(cfg, ...);  // cfg as configService
//
// Every "reporter" setting but the last send is a row, which the views read (and the routes' view
// stores) by Get(row) and Set(row, v); the routes' view names them. Getters never fail: a setting
// that is missing or does not parse gives its row's fallback (force-send days when stored as 0),
// the last send the zero time. Sets store the value and save the file, returning the save's error;
// they validate nothing.
// Implementations must be safe to call from any thread at once: the routes run on the router's
// workers while the task thread reads.
#include <chrono>
#include <cstdint>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "brackenfold/config/setting.h"

namespace loadwarden::reporter {

// The service the reporter's setting routes answer for, and its activation report names.
inline constexpr const char* kServiceName = "loadwarden";

// The duration settings, one row each, in the order of their routes: the configuration service
// reads and stores them by their row, the routes are made from it. Their routes answer for the
// service "loadwarden" under the names "reporter_<key>".
namespace settings {
using brackenfold::config::DurationSetting;
inline constexpr DurationSetting kInterval{.Section = "reporter",
                                           .Key = "interval",
                                           .Fallback = std::chrono::hours(24),
                                           .Service = kServiceName,
                                           .Route = "reporter_interval"};
inline constexpr DurationSetting kTimeout{.Section = "reporter",
                                          .Key = "timeout",
                                          .Fallback = std::chrono::seconds(30),
                                          .Service = kServiceName,
                                          .Route = "reporter_timeout"};
inline constexpr DurationSetting kJitter{.Section = "reporter",
                                         .Key = "jitter",
                                         .Fallback = std::chrono::hours(1),
                                         .Service = kServiceName,
                                         .Route = "reporter_jitter"};
inline constexpr DurationSetting kDurations[] = {kInterval, kTimeout, kJitter};

// A stored 0 reads as the fallback.
inline constexpr brackenfold::config::Setting<std::int32_t> kForceSendDays{
    .Section = "reporter",
    .Key = "force_send_days",
    .Fallback = 3,
    .Service = kServiceName,
    .Route = "reporter_force_send_days"};
// Every row but the durations.
inline constexpr std::tuple kSettings{kForceSendDays};
}  // namespace settings

class ConfigService : public brackenfold::config::Settings<base::Duration, std::int32_t> {
 public:
  virtual ~ConfigService() = default;
  // The zero time when the stored text is no time.
  virtual base::Time GetReporterLastSendAt() const = 0;
  virtual base::Result<void> SetReporterLastSendAt(const base::Time& v) = 0;

  // The rows by name.
  std::int32_t GetReporterForceSendDays() const { return Get(settings::kForceSendDays); }
  base::Duration GetReporterInterval() const { return Get(settings::kInterval); }
  base::Duration GetReporterJitter() const { return Get(settings::kJitter); }
  base::Duration GetReporterTimeout() const { return Get(settings::kTimeout); }
};

// What each report run reads: its own rows by Get, and the guards' settings, whose rows belong to
// packages above this one, by name.
// NOLINTNEXTLINE(readability-identifier-naming): the reporter's private view, not the routes'.
class configService : public brackenfold::config::ReadSettings<base::Duration, std::int32_t> {
 public:
  virtual ~configService() = default;
  virtual std::vector<std::int64_t> GetBalanceGuardControlledDevices() const = 0;
  // Every id that at least one of the three guards controls, each once.
  virtual std::vector<std::int64_t> GetLoadwardenControlledDevices() const = 0;
  virtual bool GetLoadwardenEnabled() const = 0;
  // The zero time when guarding was never switched.
  virtual base::Time GetLoadwardenEnabledLastChange() const = 0;
  virtual std::vector<std::int64_t> GetPriceGuardControlledDevices() const = 0;
  // The zero time when the stored text is no time.
  virtual base::Time GetReporterLastSendAt() const = 0;
};

}  // namespace loadwarden::reporter
