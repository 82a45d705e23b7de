#pragma once
// The balance guard's view of the configuration service: its own section "balance_guard" and the
// loadwarden settings it reads beside it.
//
//   bool hold = !cfg.GetLoadwardenDisableChargerPausing();   // false unless configured
//   auto r = cfg.Set(settings::kFuseLimit, 25);                // saves the file
//
// Every setting but the controlled devices, which keep only their first id, is a row, which the
// view reads and stores by Get(row) and Set(row, v); its named getters only name them. The section
// as JSON, the guards' lists together and the max guard's list (whose row lives in a package this
// one does not include) have getters of their own. Getters never fail: a missing or unreadable
// setting gives its row's fallback. A set stores the value and saves the configuration file; its
// error is the save's. Sets validate nothing: the routes do.
//
// Implementations must be safe from any thread: the routes run on the router's workers while the
// guard cycle reads from task and handler threads.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "brackenfold/config/setting.h"
#include "internal/balanceguard/sensitivity.h"
#include "internal/loadwarden/config_service.h"

namespace loadwarden::balanceguard {

// The service's name in its replies, reports, log lines, subscriptions and setting routes.
inline constexpr const char* kServiceName = "balance_guard";

// A negative duration refused in the same text for every duration setting: peers match on it.
base::Result<void> RefuseNegativeDuration(const base::Duration& v);
// "config: fuse limit cannot be negative".
base::Result<void> RefuseNegativeFuseLimit(const std::int32_t& v);
// Sensitivity::Validate as a plain function.
base::Result<void> ValidSensitivity(const Sensitivity& v);

// The duration settings, one row each, in the order of their routes: the configuration service
// reads and stores them by their row, the routes are made from it.
namespace settings {
using brackenfold::config::DurationSetting;
// The file keeps the balancing back-off under a later key than its routes' name.
inline constexpr DurationSetting kBalancingBackoff{.Section = "balance_guard",
                                                   .Key = "balancing_backoff_v2",
                                                   .Fallback = std::chrono::seconds(45),
                                                   .Service = kServiceName,
                                                   .Route = "balancing_backoff",
                                                   .Refuse = RefuseNegativeDuration};
inline constexpr DurationSetting kOverloadBackoff{.Section = "balance_guard",
                                                  .Key = "overload_backoff",
                                                  .Fallback = std::chrono::seconds(5),
                                                  .Service = kServiceName,
                                                  .Refuse = RefuseNegativeDuration};
inline constexpr DurationSetting kPhaseChangeBackoff{.Section = "balance_guard",
                                                     .Key = "phase_change_backoff",
                                                     .Fallback = std::chrono::seconds(95),
                                                     .Service = kServiceName,
                                                     .Refuse = RefuseNegativeDuration};
inline constexpr DurationSetting kPauseBackoff{.Section = "balance_guard",
                                               .Key = "pause_backoff",
                                               .Fallback = std::chrono::seconds(60),
                                               .Service = kServiceName,
                                               .Refuse = RefuseNegativeDuration};
inline constexpr DurationSetting kInitialPauseInterval{.Section = "balance_guard",
                                                       .Key = "initial_pause_interval",
                                                       .Fallback = std::chrono::minutes(10),
                                                       .Service = kServiceName,
                                                       .Refuse = RefuseNegativeDuration};
inline constexpr DurationSetting kGuardInterval{.Section = "balance_guard",
                                                .Key = "guard_interval",
                                                .Fallback = std::chrono::seconds(10),
                                                .Service = kServiceName,
                                                .Refuse = RefuseNegativeDuration};
inline constexpr DurationSetting kReporterInterval{.Section = "balance_guard",
                                                   .Key = "reporter_interval",
                                                   .Fallback = std::chrono::seconds(30),
                                                   .Service = kServiceName,
                                                   .Refuse = RefuseNegativeDuration};
inline constexpr DurationSetting kDurations[] = {
    kBalancingBackoff,     kOverloadBackoff, kPhaseChangeBackoff, kPauseBackoff,
    kInitialPauseInterval, kGuardInterval,   kReporterInterval};

inline constexpr brackenfold::config::Setting<std::int32_t> kFuseLimit{
    .Section = "balance_guard",
    .Key = "fuse_limit",
    .Service = kServiceName,
    .Checks = {RefuseNegativeFuseLimit}};
// An empty text reads as "balanced"; any other as stored, also one the set route refuses.
inline constexpr brackenfold::config::Setting<Sensitivity> kSensitivity{
    .Section = "balance_guard",
    .Key = "sensitivity",
    .Fallback = "balanced",
    .Service = kServiceName,
    .Checks = {ValidSensitivity}};
inline constexpr brackenfold::config::Setting<bool> kReportInternals{
    .Section = "balance_guard", .Key = "report_internals", .Service = kServiceName};
// Every row but the durations.
inline constexpr std::tuple kSettings{kFuseLimit, kSensitivity, kReportInternals};
}  // namespace settings

class ConfigService
    : public brackenfold::config::Settings<base::Duration, bool, std::int32_t, Sensitivity> {
 public:
  virtual ~ConfigService() = default;

  // The whole section "balance_guard" as compact JSON, with the stored texts ("balancing_backoff"
  // under "balancing_backoff_v2"); the section's record belongs to the configuration model,
  // above this package, so it crosses as text.
  virtual base::Result<std::string> GetBalanceGuardConfigJSON() const = 0;
  // At most the first stored id: the guard controls one charger. Empty when absent.
  virtual std::vector<std::int64_t> GetBalanceGuardControlledDevices() const = 0;
  // Stored unchanged: a null list stays null.
  virtual base::Result<void> SetBalanceGuardControlledDevices(
      const std::optional<std::vector<std::int64_t>>& v) = 0;
  // The guards' controlled-device lists together, ascending, each id once.
  virtual std::vector<std::int64_t> GetLoadwardenControlledDevices() const = 0;

  // The rows by name.
  base::Duration GetBalanceGuardBalancingBackoff() const {
    return Get(settings::kBalancingBackoff);
  }
  // Amperes per phase, as stored (0 when missing).
  std::int32_t GetBalanceGuardFuseLimit() const { return Get(settings::kFuseLimit); }
  // The task interval when the task list is built, the skip rule at every cycle.
  base::Duration GetBalanceGuardGuardInterval() const { return Get(settings::kGuardInterval); }
  base::Duration GetBalanceGuardInitialPauseInterval() const {
    return Get(settings::kInitialPauseInterval);
  }
  base::Duration GetBalanceGuardOverloadBackoff() const { return Get(settings::kOverloadBackoff); }
  base::Duration GetBalanceGuardPauseBackoff() const { return Get(settings::kPauseBackoff); }
  base::Duration GetBalanceGuardPhaseChangeBackoff() const {
    return Get(settings::kPhaseChangeBackoff);
  }
  // False when absent.
  bool GetBalanceGuardReportInternals() const { return Get(settings::kReportInternals); }
  // Read once, when the task list is built.
  base::Duration GetBalanceGuardReporterInterval() const {
    return Get(settings::kReporterInterval);
  }
  // The row's fallback when stored empty; any other text as stored, also one Validate refuses.
  Sensitivity GetBalanceGuardSensitivity() const { return Get(settings::kSensitivity); }
  // The loadwarden setting "disable_charger_pausing": keep a charger at the lowest current instead
  // of pausing it. False when absent.
  bool GetLoadwardenDisableChargerPausing() const {
    return Get(loadwarden::settings::kDisableChargerPausing);
  }
  // The loadwarden setting "disable_charger_phase_balancing". False when absent.
  bool GetLoadwardenDisableChargerPhaseBalancing() const {
    return Get(loadwarden::settings::kDisableChargerPhaseBalancing);
  }
};

}  // namespace loadwarden::balanceguard
