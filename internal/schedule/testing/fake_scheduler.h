#pragma once
// A Scheduler for tests of its callers: it keeps the working set in memory by the real rules
// (checks of spans and actions, ids, merging, status advance, effective span and action,
// controlled devices, action reconciliation) without the overlap check, persists nothing, publishes
// nothing, records every changing call, and fails a call when told to.
//
//   auto scheduler = std::make_shared<FakeScheduler>(clock);   // tells now to what it stamps
//   scheduler->SetSpans({active});                              // what is held
//   guard.Cycle();
//   EXPECT_THAT(scheduler->EnsuredSpans(), SizeIs(1));
//   scheduler->FailNext("AddScheduleSpan", base::Error("scheduler: boom"));
//
// A failing call changes nothing and returns the error. Schedule answers from the held spans;
// EffectiveSchedule answers what the test set, since the fake knows no devices or settings.
// Thread-safe: every operation runs under one mutex.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "internal/schedule/recent_schedule.h"
#include "internal/schedule/scheduler.h"

namespace loadwarden::schedule::testing {

class FakeScheduler final : public Scheduler {
 public:
  // `clock` outlives the scheduler.
  explicit FakeScheduler(const base::Clock& clock) : clock_(clock) {}

  struct EnsureSpansCall {
    Tier tier;
    std::string source;
    Spans spans;
    bool extend = false;
    friend bool operator==(const EnsureSpansCall&, const EnsureSpansCall&) = default;
  };
  struct EnsureActionsCall {
    std::string source;
    BalancingActions actions;
    friend bool operator==(const EnsureActionsCall&, const EnsureActionsCall&) = default;
  };
  struct ExpireCall {
    std::string spanID;
    bool reverted = false;
    bool cut = false;
    friend bool operator==(const ExpireCall&, const ExpireCall&) = default;
  };
  struct RevertToCall {
    std::string spanID;
    devicemanager::StateValue state;
    friend bool operator==(const RevertToCall&, const RevertToCall&) = default;
  };

  // Seeds the working set.
  void SetSpans(Spans spans);
  void SetActions(BalancingActions actions);
  // What EffectiveSchedule answers; empty until set.
  void SetEffectiveSchedule(schedule::EffectiveSchedule s);
  // Adds devices to what TakeChanged answers next, as the real scheduler's announcements do.
  void MarkChanged(const std::vector<std::int64_t>& ids);
  // The next call of the operation (by its name, e.g. "EnsureScheduleSpans") fails with `e`.
  void FailNext(const std::string& op, base::Error e);

  // The changing calls in the order they came, by operation name.
  std::vector<std::string> Calls() const;
  // The spans given to AddScheduleSpan, as accepted (with their ids).
  Spans AddedSpans() const;
  std::vector<EnsureSpansCall> EnsuredSpans() const;
  std::vector<EnsureActionsCall> EnsuredActions() const;
  std::vector<ExpireCall> Expired() const;
  std::vector<RevertToCall> RevertTos() const;
  std::vector<std::shared_ptr<EligibleDevicesProvider>> Providers() const;

  BalancingActions ActiveBalancingActions() const override;
  Spans ActiveSchedule() const override;
  base::Result<void> AddScheduleSpan(Span& span) override;
  base::Result<void> CleanUpBalancingActions(const std::string& source,
                                             const std::vector<std::int64_t>& deviceIDs) override;
  std::vector<std::int64_t> ControlledDevices() const override;
  // Not among Calls: the cycle takes them on every announcement.
  std::vector<std::int64_t> TakeChanged() override;
  // Withdraws the guards' actions of the devices; the fake knows no chargers, so it holds no
  // restore (GivenBack lists the calls).
  base::Result<void> GiveBackChargers(const std::vector<std::int64_t>& deviceIDs) override;
  std::vector<std::vector<std::int64_t>> GivenBack() const;
  // Keeps the first state given for each charger; Befores lists them.
  base::Result<void> KeepChargerBefore(const BalancingAction& before) override;
  BalancingActions Befores() const;
  std::optional<schedule::EffectiveBalancingAction> EffectiveBalancingAction(
      std::int64_t deviceID) const override;
  schedule::EffectiveSchedule EffectiveSchedule() const override;
  void EffectiveScheduleInto(schedule::EffectiveSchedule& out) const override;
  std::optional<Span> EffectiveScheduleSpan(std::int64_t deviceID) const override;
  base::Result<void> EnsureBalancingActions(const std::string& source,
                                            BalancingActions actions) override;
  base::Result<void> EnsureScheduleSpans(const Tier& tier, const std::string& source, Spans spans,
                                         bool extend) override;
  base::Result<void> ExpireScheduleSpan(const std::string& spanID, bool reverted,
                                        bool cut) override;
  base::Result<std::vector<std::int64_t>> ProcessBalancingActions(
      const std::vector<std::int64_t>& deviceIDs) override;
  base::Result<std::vector<std::int64_t>> ProcessScheduleSpans(
      const base::Time& now, const std::vector<std::int64_t>& deviceIDs) override;
  void RegisterEligibleDevicesProvider(std::shared_ptr<EligibleDevicesProvider> p) override;
  base::Result<Spans> Schedule(const base::Time& from, const base::Time& to) const override;
  base::Result<void> SetScheduleSpanRevertTo(const std::string& spanID,
                                             const devicemanager::StateValue& state) override;
  base::Result<void> WithdrawBalancingActions(const std::string& source,
                                              const std::vector<std::int64_t>& deviceIDs) override;

 private:
  const base::Clock& clock_;
  // Records the call; the scripted failure of the operation, if any.
  std::optional<base::Error> begin(const std::string& op);

  mutable std::mutex mu_;
  recentSchedule rs_;
  schedule::EffectiveSchedule effective_;
  std::map<std::string, base::Error> failures_;
  std::vector<std::string> calls_;
  Spans added_;
  std::vector<EnsureSpansCall> ensuredSpans_;
  std::vector<EnsureActionsCall> ensuredActions_;
  std::vector<ExpireCall> expired_;
  std::vector<RevertToCall> revertTos_;
  std::vector<std::vector<std::int64_t>> givenBack_;
  BalancingActions befores_;
  std::vector<std::shared_ptr<EligibleDevicesProvider>> providers_;
  std::set<std::int64_t> changed_;
};

}  // namespace loadwarden::schedule::testing
