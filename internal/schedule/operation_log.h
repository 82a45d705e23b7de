#pragma once
// Records of the commands the schedule executor sent to devices: a scaling log for a scale-up,
// scale-down or revert on behalf of a span, a balancing log for a charger's current or phase
// change on behalf of a balancing action. The operation logger stores each log for the log
// retention (domain "schedule", buckets "scaling_logs" and "balancing_logs", keyed by start second
// and id), keeps the logs of a recent window in memory for the guards, and announces each one
// ("scaling_operation", "balancing_operation", with a copy of the log as payload).
//
//   auto log = NewScalingLog(OperationTypeScalingDown, span, device.Power(), meterPower,
//   env.Now()); auto r = manager.ScaleDownController(device); logger.LogScaling(log, r ?
//   OperationResultSuccess : OperationResultFailure);
//
// Ownership: the logger is built once at start-up and shared; it owns what it keeps and hands out
// copies. Thread-safe: one reader/writer lock serialises the logging calls' keeping and event and
// is shared by the readers; the database writes follow outside it, in the same order, so that no
// reader waits on the disk.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "brackenfold/database/database.h"
#include "brackenfold/event/manager.h"
#include "internal/devicemanager/state.h"
#include "internal/schedule/config_service.h"
#include "internal/schedule/model.h"

namespace loadwarden::schedule {

using OperationType = std::string;
inline const OperationType OperationTypeScalingUp = "scaling_up";
inline const OperationType OperationTypeScalingDown = "scaling_down";
inline const OperationType OperationTypeReverting = "reverting";

using BalancingOperationType = std::string;
inline const BalancingOperationType BalancingOperationTypeBalancingUp = "balancing_up";
inline const BalancingOperationType BalancingOperationTypeBalancingDown = "balancing_down";
inline const BalancingOperationType BalancingOperationTypeSwitchingPhases = "switching_phases";

using OperationResult = std::string;
inline const OperationResult OperationResultSuccess = "success";
inline const OperationResult OperationResultFailure = "failure";

// Per-phase currents in A by phase name ("i1", "i2", "i3").
using PhaseCurrents = std::map<std::string, double>;

struct ScalingLog;
using ScalingLogFilter = std::function<bool(const ScalingLog&)>;

struct ScalingLog {
  base::Time StartedAt;   // just before the command was sent
  base::Time FinishedAt;  // when it was logged
  std::string SpanID;
  std::int32_t DeviceID = 0;
  schedule::Tier Tier;
  OperationType Type;
  std::string Source;
  OperationResult Result;
  double Power = 0;       // W, the device's own reading
  double MeterPower = 0;  // W, the main meter's; 0 without one

  // Passes every filter; no filter passes.
  bool Filter(const std::vector<ScalingLogFilter>& filters = {}) const;
  // StartedAt as whole UTC seconds, "_", the span id.
  std::string key() const;

  friend bool operator==(const ScalingLog&, const ScalingLog&) = default;
};

struct BalancingLog;
using BalancingLogFilter = std::function<bool(const BalancingLog&)>;

// A current change fills the three current fields, a phase switch the three phase fields.
struct BalancingLog {
  std::string ActionID;  // the action whose target was applied
  std::string Source;
  base::Time StartedAt;
  base::Time FinishedAt;
  std::int32_t DeviceID = 0;
  BalancingOperationType Type;
  OperationResult Result;
  std::optional<PhaseCurrents> DeviceCurrents;  // null when the charger has none
  std::optional<PhaseCurrents> MeterCurrents;   // null without a main meter
  std::int64_t OfferedCurrent = 0;              // before a current change
  std::int64_t TargetOfferedCurrent = 0;
  std::string TargetOfferedCurrentSource;
  devicemanager::PhaseMode PhaseMode;  // before a phase switch
  devicemanager::PhaseMode TargetPhaseMode;
  std::string TargetPhaseModeSource;

  bool Filter(const std::vector<BalancingLogFilter>& filters = {}) const;
  // StartedAt as whole UTC seconds, "_", the action id.
  std::string key() const;

  friend bool operator==(const BalancingLog&, const BalancingLog&) = default;
};

class ScalingLogs : public std::vector<ScalingLog> {
 public:
  using std::vector<ScalingLog>::vector;
  ScalingLogs Filter(const std::vector<ScalingLogFilter>& filters = {}) const;
};

class BalancingLogs : public std::vector<BalancingLog> {
 public:
  using std::vector<BalancingLog>::vector;
  BalancingLogs Filter(const std::vector<BalancingLogFilter>& filters = {}) const;
  // The latest start of a successful operation of one of `types` by the source on the device;
  // the zero time when there is none.
  base::Time LastSuccessfulOperationAt(std::int64_t deviceID, const std::string& source,
                                       const std::vector<BalancingOperationType>& types) const;
};

ScalingLogFilter FilterScalingLogByTiers(std::vector<Tier> tiers);
ScalingLogFilter FilterScalingLogByTypes(std::vector<OperationType> types);
ScalingLogFilter FilterScalingLogBySources(std::vector<std::string> sources);
ScalingLogFilter FilterScalingLogByResult(OperationResult result);

// An event filter for the operation logger's "scaling_operation" events whose log passes every
// filter (none given: any scaling log). An event of that class with no payload, or a payload of
// another type, never matches.
//
//   auto done = bus->WaitFor(30s, {WaitForScalingOperation(
//       {FilterScalingLogByTiers({TierOptimization}),
//       FilterScalingLogBySources({"price_guard"})})});
brackenfold::event::Filter WaitForScalingOperation(std::vector<ScalingLogFilter> filters = {});

// Started at `startedAt` (now, by the caller's clock), on behalf of `span`; finished and result
// are set when it is logged.
ScalingLog NewScalingLog(OperationType type, const Span& span, double power, double meterPower,
                         base::Time startedAt);
// A current change to `targetOfferedCurrent`; an equal target counts as balancing up.
BalancingLog NewLoadBalancingLog(const EffectiveBalancingAction& action,
                                 std::optional<PhaseCurrents> deviceCurrents,
                                 std::optional<PhaseCurrents> meterCurrents,
                                 std::int64_t offeredCurrent, std::int64_t targetOfferedCurrent,
                                 std::string targetOfferedCurrentSource, base::Time startedAt);
BalancingLog NewPhaseBalancingLog(const EffectiveBalancingAction& action,
                                  std::optional<PhaseCurrents> deviceCurrents,
                                  std::optional<PhaseCurrents> meterCurrents,
                                  devicemanager::PhaseMode phaseMode,
                                  devicemanager::PhaseMode targetPhaseMode,
                                  std::string targetPhaseModeSource, base::Time startedAt);

class OperationLogger {
 public:
  virtual ~OperationLogger() = default;
  // The stored logs whose start second is at or after `from`'s and, unless `to` is zero, before
  // `to`'s, in key order.
  virtual base::Result<schedule::BalancingLogs> BalancingLogs(const base::Time& from,
                                                              const base::Time& to) const = 0;
  // Stamps the log finished now with `result`, keeps it, stores it and announces it; a failed
  // store is returned after the log was kept and announced. With a writer thread the log is
  // stored after the return and a failure is logged ("operation logger: failed to store a log"),
  // unless many logs already wait for the disk.
  virtual base::Result<void> LogBalancing(BalancingLog log, const OperationResult& result) = 0;
  virtual base::Result<void> LogScaling(ScalingLog log, const OperationResult& result) = 0;
  // Copies of the logs of the recent window, oldest first.
  virtual schedule::BalancingLogs RecentBalancingLogs() const = 0;
  // For each type of balancing operation, the latest start of a successful one by `source` on the
  // device among the logs of the recent window; a type with none is absent. What
  // RecentBalancingLogs().LastSuccessfulOperationAt gives type by type, without copying the window:
  // a guard asks on every cycle, so the answer costs the same however many logs are held.
  virtual std::map<BalancingOperationType, base::Time> LastSuccessfulBalancings(
      std::int64_t deviceID, const std::string& source) const = 0;
  virtual schedule::ScalingLogs RecentScalingLogs() const = 0;
  virtual base::Result<schedule::ScalingLogs> ScalingLogs(const base::Time& from,
                                                          const base::Time& to) const = 0;
};

// Loads the logs that started within one recent-log retention before now. A stored log that
// cannot be read is logged and skipped. `clock` (the environment's wall clock in the service)
// stamps the logs' ends and bounds the recent window; it outlives the logger. With `writer`
// (which outlives the logger) the logs are stored on a thread of it, which a stop ends after
// storing what it can within 1.5 s; what is left waits, ahead of the later logs, which are stored
// inline; without, inline. While a stop lasts, stores end 1.5 s after it, and a log left waiting
// then is counted in a warning when the logger goes ("operation logger: logs left unstored at the
// stop").
base::Result<std::shared_ptr<OperationLogger>> NewOperationLogger(
    std::shared_ptr<ConfigService> cfg, std::shared_ptr<brackenfold::database::Database> db,
    std::shared_ptr<brackenfold::event::Manager> eventManager, const base::Clock& clock,
    base::Environment* writer = nullptr);

}  // namespace loadwarden::schedule

template <>
struct base::json::Fields<loadwarden::schedule::ScalingLog> {
  using R = loadwarden::schedule::ScalingLog;
  static constexpr auto value = std::tuple{Field("started_at", &R::StartedAt),
                                           Field("finished_at", &R::FinishedAt),
                                           Field("span_id", &R::SpanID),
                                           Field("device_id", &R::DeviceID),
                                           Field("tier", &R::Tier),
                                           Field("type", &R::Type),
                                           Field("source", &R::Source),
                                           Field("result", &R::Result),
                                           Field("power", &R::Power),
                                           Field("meter_power", &R::MeterPower)};
};

template <>
struct base::json::Fields<loadwarden::schedule::BalancingLog> {
  using R = loadwarden::schedule::BalancingLog;
  static constexpr auto value =
      std::tuple{Field("action_id", &R::ActionID),
                 Field("source", &R::Source),
                 Field("started_at", &R::StartedAt),
                 Field("finished_at", &R::FinishedAt),
                 Field("device_id", &R::DeviceID),
                 Field("type", &R::Type),
                 Field("result", &R::Result),
                 Field("device_currents", &R::DeviceCurrents),
                 Field("meter_currents", &R::MeterCurrents),
                 Field("offered_current", &R::OfferedCurrent, kOmitEmpty),
                 Field("target_offered_current", &R::TargetOfferedCurrent, kOmitEmpty),
                 Field("target_offered_current_source", &R::TargetOfferedCurrentSource, kOmitEmpty),
                 Field("phase_mode", &R::PhaseMode, kOmitEmpty),
                 Field("target_phase_mode", &R::TargetPhaseMode, kOmitEmpty),
                 Field("target_phase_mode_source", &R::TargetPhaseModeSource, kOmitEmpty)};
};

template <>
struct base::json::Codec<loadwarden::schedule::ScalingLogs>
    : loadwarden::schedule::detail::ListCodec<loadwarden::schedule::ScalingLogs> {};
template <>
struct base::json::Codec<loadwarden::schedule::BalancingLogs>
    : loadwarden::schedule::detail::ListCodec<loadwarden::schedule::BalancingLogs> {};
