#include "internal/schedule/operation_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/environment.h"
#include "base/log.h"
#include "internal/schedule/list_helpers.h"
#include "internal/schedule/ordered_writer.h"
#include "internal/schedule/records.h"

namespace loadwarden::schedule {

namespace {

using base::Error;
using base::Fail;
using base::Result;
namespace event = brackenfold::event;

constexpr std::string_view kOperationLogComponent = "operation logger";

template <typename L, typename F>
L FilterList(const L& list, const std::vector<F>& filters) {
  return keepIf(list, [&](const auto& v) { return passesAll(filters, v); });
}

std::string LogKey(const base::Time& startedAt, std::string_view id) {
  return fmt::format("{}_{}", keyBound(startedAt), id);
}

// What differs between the two kinds of log in storage and on the bus.
struct LogKind {
  std::string_view bucket;
  std::string_view eventClass;
  std::string_view name;  // "scaling" or "balancing", as the error texts say
};
constexpr LogKind kScaling{"scaling_logs", "scaling_operation", "scaling"};
constexpr LogKind kBalancing{"balancing_logs", "balancing_operation", "balancing"};

}  // namespace

bool ScalingLog::Filter(const std::vector<ScalingLogFilter>& filters) const {
  return passesAll(filters, *this);
}
std::string ScalingLog::key() const { return LogKey(StartedAt, SpanID); }

bool BalancingLog::Filter(const std::vector<BalancingLogFilter>& filters) const {
  return passesAll(filters, *this);
}
std::string BalancingLog::key() const { return LogKey(StartedAt, ActionID); }

ScalingLogs ScalingLogs::Filter(const std::vector<ScalingLogFilter>& filters) const {
  return FilterList(*this, filters);
}

BalancingLogs BalancingLogs::Filter(const std::vector<BalancingLogFilter>& filters) const {
  return FilterList(*this, filters);
}

base::Time BalancingLogs::LastSuccessfulOperationAt(
    std::int64_t deviceID, const std::string& source,
    const std::vector<BalancingOperationType>& types) const {
  base::Time latest;
  for (const BalancingLog& l : *this) {
    if (l.DeviceID != deviceID || l.Source != source || !contains(types, l.Type) ||
        l.Result != OperationResultSuccess)
      continue;
    if (l.StartedAt.After(latest)) latest = l.StartedAt;
  }
  return latest;
}

ScalingLogFilter FilterScalingLogByTiers(std::vector<Tier> tiers) {
  return fieldIn(&ScalingLog::Tier, std::move(tiers));
}
ScalingLogFilter FilterScalingLogByTypes(std::vector<OperationType> types) {
  return fieldIn(&ScalingLog::Type, std::move(types));
}
ScalingLogFilter FilterScalingLogBySources(std::vector<std::string> sources) {
  return fieldIn(&ScalingLog::Source, std::move(sources));
}
ScalingLogFilter FilterScalingLogByResult(OperationResult result) {
  return [result = std::move(result)](const ScalingLog& l) { return l.Result == result; };
}

event::Filter WaitForScalingOperation(std::vector<ScalingLogFilter> filters) {
  return [filters = std::move(filters)](const event::Event& e) {
    if (e.Domain() != "schedule" || e.Class() != kScaling.eventClass) return false;
    auto log = e.PayloadAs<ScalingLog>();
    return log && log->Filter(filters);
  };
}

ScalingLog NewScalingLog(OperationType type, const Span& span, double power, double meterPower,
                         base::Time startedAt) {
  ScalingLog l;
  l.StartedAt = startedAt;
  l.SpanID = span.SpanID;
  l.DeviceID = static_cast<std::int32_t>(span.DeviceID);
  l.Tier = span.Tier;
  l.Type = std::move(type);
  l.Source = span.Source;
  l.Power = power;
  l.MeterPower = meterPower;
  return l;
}

namespace {

BalancingLog NewBalancingLog(std::string actionID, std::string source, std::int64_t deviceID,
                             BalancingOperationType type,
                             std::optional<PhaseCurrents> deviceCurrents,
                             std::optional<PhaseCurrents> meterCurrents, base::Time startedAt) {
  BalancingLog l;
  l.ActionID = std::move(actionID);
  l.Source = std::move(source);
  l.StartedAt = startedAt;
  l.DeviceID = static_cast<std::int32_t>(deviceID);
  l.Type = std::move(type);
  l.DeviceCurrents = std::move(deviceCurrents);
  l.MeterCurrents = std::move(meterCurrents);
  return l;
}

}  // namespace

BalancingLog NewLoadBalancingLog(const EffectiveBalancingAction& action,
                                 std::optional<PhaseCurrents> deviceCurrents,
                                 std::optional<PhaseCurrents> meterCurrents,
                                 std::int64_t offeredCurrent, std::int64_t targetOfferedCurrent,
                                 std::string targetOfferedCurrentSource, base::Time startedAt) {
  BalancingLog l = NewBalancingLog(
      action.OfferedCurrentActionID, action.TargetOfferedCurrentSource, action.DeviceID,
      targetOfferedCurrent >= offeredCurrent ? BalancingOperationTypeBalancingUp
                                             : BalancingOperationTypeBalancingDown,
      std::move(deviceCurrents), std::move(meterCurrents), startedAt);
  l.OfferedCurrent = offeredCurrent;
  l.TargetOfferedCurrent = targetOfferedCurrent;
  l.TargetOfferedCurrentSource = std::move(targetOfferedCurrentSource);
  return l;
}

BalancingLog NewPhaseBalancingLog(const EffectiveBalancingAction& action,
                                  std::optional<PhaseCurrents> deviceCurrents,
                                  std::optional<PhaseCurrents> meterCurrents,
                                  devicemanager::PhaseMode phaseMode,
                                  devicemanager::PhaseMode targetPhaseMode,
                                  std::string targetPhaseModeSource, base::Time startedAt) {
  BalancingLog l = NewBalancingLog(action.PhaseModeActionID, action.TargetPhaseModeSource,
                                   action.DeviceID, BalancingOperationTypeSwitchingPhases,
                                   std::move(deviceCurrents), std::move(meterCurrents), startedAt);
  l.PhaseMode = std::move(phaseMode);
  l.TargetPhaseMode = std::move(targetPhaseMode);
  l.TargetPhaseModeSource = std::move(targetPhaseModeSource);
  return l;
}

namespace {

class operationLogger final : public OperationLogger {
 public:
  operationLogger(std::shared_ptr<ConfigService> cfg,
                  std::shared_ptr<brackenfold::database::Database> db,
                  std::shared_ptr<event::Manager> eventManager, const base::Clock& clock)
      : cfg_(std::move(cfg)),
        db_(std::move(db)),
        eventManager_(std::move(eventManager)),
        clock_(clock) {}
  ~operationLogger() override { stopWriter(); }

  // Stores the logs on a thread of `env` from here on; the owner stops it first.
  void startWriter(base::Environment& env) { writer_.Start(env); }
  void stopWriter() { writer_.Stop(); }

  // Runs before the logger is shared, so it takes no lock.
  Result<void> load() LW_NO_THREAD_SAFETY_ANALYSIS {
    const base::Time from = clock_.Now().Add(-cfg_->GetScheduleRecentLogRetention());
    auto scaling = rangeLogs<ScalingLog>(kScaling, from, base::Time(), Damaged::kSkip);
    if (!scaling)
      return Fail(Error::Wrap(scaling.error(), "operation logger: failed to get scaling logs"));
    auto balancing = rangeLogs<BalancingLog>(kBalancing, from, base::Time(), Damaged::kSkip);
    if (!balancing)
      return Fail(Error::Wrap(balancing.error(), "operation logger: failed to get balancing logs"));
    scaling_.assign(scaling->begin(), scaling->end());
    balancing_.assign(balancing->begin(), balancing->end());
    for (const BalancingLog& l : balancing_) noteSuccess(l);
    return {};
  }

  Result<schedule::BalancingLogs> BalancingLogs(const base::Time& from,
                                                const base::Time& to) const override {
    base::ReaderLock lock(lock_);
    auto logs = rangeLogs<BalancingLog>(kBalancing, from, to, Damaged::kFail);
    if (!logs) return Fail(logs.error());
    return schedule::BalancingLogs(logs->begin(), logs->end());
  }

  Result<schedule::ScalingLogs> ScalingLogs(const base::Time& from,
                                            const base::Time& to) const override {
    base::ReaderLock lock(lock_);
    auto logs = rangeLogs<ScalingLog>(kScaling, from, to, Damaged::kFail);
    if (!logs) return Fail(logs.error());
    return schedule::ScalingLogs(logs->begin(), logs->end());
  }

  Result<void> LogBalancing(BalancingLog log, const OperationResult& result) override {
    return logOne(kBalancing, &operationLogger::balancing_, std::move(log), result,
                  [this](const BalancingLog& l) LW_REQUIRES(lock_) { noteSuccess(l); });
  }

  Result<void> LogScaling(ScalingLog log, const OperationResult& result) override {
    return logOne(kScaling, &operationLogger::scaling_, std::move(log), result,
                  [](const ScalingLog&) {});
  }

  schedule::BalancingLogs RecentBalancingLogs() const override {
    base::ReaderLock lock(lock_);
    return balancing_;
  }

  schedule::ScalingLogs RecentScalingLogs() const override {
    base::ReaderLock lock(lock_);
    return scaling_;
  }

  std::map<BalancingOperationType, base::Time> LastSuccessfulBalancings(
      std::int64_t deviceID, const std::string& source) const override {
    base::ReaderLock lock(lock_);
    std::map<BalancingOperationType, base::Time> out;
    for (auto it = lastSuccess_.lower_bound(SuccessKey{deviceID, source, {}});
         it != lastSuccess_.end() && it->first.deviceID == deviceID && it->first.source == source;
         ++it)
      out.emplace(it->first.type, it->second);
    return out;
  }

 private:
  template <typename Log>
  Result<std::vector<Log>> rangeLogs(const LogKind& kind, const base::Time& from,
                                     const base::Time& to, Damaged damaged) const {
    auto keys = keysOfRange(*db_, kind.bucket, from, to);
    if (!keys)
      return Fail(Error::Wrap(Error::Wrap(keys.error(), "operation logger: failed to get log keys"),
                              "operation logger: failed to get {} log keys", kind.name));
    return readRecords<Log>(*db_, kind.bucket, *keys, damaged, kOperationLogComponent,
                            [&](const Error& e, const std::string&) {
                              return Error::Wrap(e, "operation logger: failed to get {} log",
                                                 kind.name);
                            });
  }

  // Keeps and announces the log under lock_, and stores it after: a guard that reads the logs
  // never waits on the disk's sync. The stores keep the order the logs were kept in. With the
  // writer thread the log is stored after this returns, and a failure is logged there, so that
  // the executor's next command to the device does not wait on the disk either; otherwise, and
  // while kMaxUnstored logs already wait, it is stored when this returns, by this caller or by one
  // that stored those before it too; unless a stop's drain is over, which leaves it waiting.
  template <typename Log, typename List, typename Kept>
  Result<void> logOne(const LogKind& kind, List operationLogger::*recent, Log log,
                      const OperationResult& result, const Kept& kept) {
    auto stored = std::make_shared<std::optional<Result<void>>>();
    bool waits = true;
    {
      base::MutexLock lock(lock_);
      const base::Time now = clock_.Now();
      log.FinishedAt = now;
      log.Result = result;
      (this->*recent).push_back(log);
      kept(log);
      truncate(now.Add(-cfg_->GetScheduleRecentLogRetention()));
      auto e = event::NewWithPayload("schedule", std::string(kind.eventClass), log);
      const base::Duration retention = cfg_->GetScheduleLogRetention();
      waits = !writer_.Enqueue(
          [&](std::deque<std::function<void()>>& queue, bool threadWrites) {
            // A failure the caller does not get back is logged.
            queue.push_back([this, &kind, log = std::move(log), retention, stored, threadWrites] {
              auto r = db_->SetWithExpiry(kind.bucket, log.key(), log, retention);
              *stored = r ? Result<void>()
                          : Fail(Error::Wrap(r.error(), "operation logger: failed to save {} log",
                                             kind.name));
              if (threadWrites && !r)
                base::log::Error("operation logger: failed to store a log",
                                 {{"error", (*stored)->error().Text()}});
            });
          },
          kMaxUnstored);
      // Published under the lock, so that events leave in the order the logs were kept;
      // publishing never blocks.
      eventManager_->Publish(e);
    }
    // Left waiting by a stop: counted at the end, like every log the stop left.
    if (!waits || !writer_.Flush()) return {};
    return stored->value_or(Result<void>());
  }

  void truncate(const base::Time& from) LW_REQUIRES(lock_) {
    std::erase_if(scaling_, [&](const ScalingLog& l) { return l.StartedAt.Before(from); });
    std::erase_if(balancing_, [&](const BalancingLog& l) { return l.StartedAt.Before(from); });
    // A latest start older than the window was the last of its kind in the list: it left with it.
    std::erase_if(lastSuccess_, [&](const auto& e) { return e.second.Before(from); });
  }

  void noteSuccess(const BalancingLog& l) LW_REQUIRES(lock_) {
    if (l.Result != OperationResultSuccess) return;
    base::Time& latest = lastSuccess_[SuccessKey{l.DeviceID, l.Source, l.Type}];
    if (l.StartedAt.After(latest)) latest = l.StartedAt;
  }

  struct SuccessKey {
    std::int64_t deviceID = 0;
    std::string source;
    BalancingOperationType type;
    friend auto operator<=>(const SuccessKey&, const SuccessKey&) = default;
  };

  const std::shared_ptr<ConfigService> cfg_;
  const std::shared_ptr<brackenfold::database::Database> db_;  // the domain "schedule"
  const std::shared_ptr<event::Manager> eventManager_;
  const base::Clock& clock_;

  // Beyond this many logs waiting for a disk that stays slow, a caller waits on its own store
  // rather than memory growing with every command: a thousand commands, each confirmed by its
  // device first, are many minutes of a stalled disk.
  static constexpr std::size_t kMaxUnstored = 1000;

  orderedWriter<std::function<void()>> writer_{
      {.write = [](std::function<void()>& store) { store(); }},
      "operation logger: logs left unstored at the stop"};  // stopped by the destructor first

  mutable base::SharedMutex lock_;
  schedule::ScalingLogs scaling_ LW_GUARDED_BY(lock_);
  schedule::BalancingLogs balancing_ LW_GUARDED_BY(lock_);
  // The latest start of a successful log of balancing_ for each device, source and type, so that
  // the guards' cycles read it without going through the window.
  std::map<SuccessKey, base::Time> lastSuccess_ LW_GUARDED_BY(lock_);
};

}  // namespace

Result<std::shared_ptr<OperationLogger>> NewOperationLogger(
    std::shared_ptr<ConfigService> cfg, std::shared_ptr<brackenfold::database::Database> db,
    std::shared_ptr<event::Manager> eventManager, const base::Clock& clock,
    base::Environment* writer) {
  auto l = std::make_shared<operationLogger>(
      std::move(cfg), brackenfold::database::NewDomainDatabase("schedule", std::move(db)),
      std::move(eventManager), clock);
  if (auto r = l->load(); !r)
    return Fail(Error::Wrap(r.error(), "operation logger: failed to initialize"));
  if (writer) l->startWriter(*writer);
  return l;
}

}  // namespace loadwarden::schedule
