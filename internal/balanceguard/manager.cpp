#include "internal/balanceguard/manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "internal/charger/device.h"
#include "internal/charger/phase.h"
#include "internal/timeseries/point.h"

namespace loadwarden::balanceguard {
namespace {

using namespace std::chrono_literals;
using base::Error;
using base::Fail;
using base::Result;

constexpr const char* kRecommendationsMeasurement = "balancing_recommendations";
constexpr const char* kDecisionsMeasurement = "balancing_decisions";

// Currents older than this no longer describe the fuse: with a silent meter the headroom would
// grow with every amp the charger draws.
constexpr base::Duration kMaxCurrentsAge = 60s;
const WaitReason WaitReasonStaleMeterCurrents = "stale_meter_currents";

// The meter's phase names for L1, L2 and L3.
const std::pair<charger::Phase, const char*> kMeterPhases[] = {
    {charger::PhaseL1, "i1"}, {charger::PhaseL2, "i2"}, {charger::PhaseL3, "i3"}};

// The JSON debug form; a value that cannot be written leaves the text empty.
template <typename T>
std::string debugJSON(const T& v) {
  auto text = base::json::Write(v, base::json::Style::kIndented);
  return text ? *std::move(text) : std::string();
}

class manager final : public Manager {
 public:
  manager(std::shared_ptr<const ConfigService> cfg,
          std::shared_ptr<devicemanager::Store> deviceStore,
          std::shared_ptr<schedule::Scheduler> scheduler,
          std::shared_ptr<schedule::OperationLogger> logger, std::shared_ptr<State> alertState,
          std::shared_ptr<const Engine> engine, std::shared_ptr<const charger::Detector> detector,
          std::shared_ptr<timeseries::LoadwardenRepository> repository, const base::Clock& clock,
          ConnectionRenewals connectionRenewals)
      : cfgSrv_(std::move(cfg)),
        deviceStore_(std::move(deviceStore)),
        scheduler_(std::move(scheduler)),
        logger_(std::move(logger)),
        alertState_(std::move(alertState)),
        engine_(std::move(engine)),
        detector_(std::move(detector)),
        repository_(std::move(repository)),
        clock_(clock),
        renewals_(std::move(connectionRenewals)) {
    arm();
  }

  std::size_t EligibleDevicesCount() const override { return GetEligibleDevices().size(); }

  devicemanager::Controllers GetEligibleDevices() const override {
    auto chargers = deviceStore_->GetLoadBalancingCapableCarChargers();
    return devicemanager::Controllers(chargers.begin(), chargers.end());
  }

  Result<void> Guard(bool force) override {
    base::MutexLock lock(guardLock_);
    rearm();
    if (!force && !clock_.Now()
                       .Add(-cfgSrv_->GetBalanceGuardGuardInterval())
                       .After(alertState_->LastGuard())) {
      return {};
    }

    // A charger that left the controlled devices is given back its full current.
    const auto controlledIDs = cfgSrv_->GetBalanceGuardControlledDevices();
    const auto held = heldDevices();
    const bool left = std::ranges::any_of(held, [&](std::int64_t id) {
      return std::ranges::find(controlledIDs, id) == controlledIDs.end();
    });
    if (left) {
      if (auto r = scheduler_->CleanUpBalancingActions(BalanceGuardSource, controlledIDs); !r)
        return Fail(
            Error::Wrap(r.error(), "{}: failed to ensure balancing actions", BalanceGuardSource));
    }
    auto meter = deviceStore_->GetMainMeter();
    auto controlled = deviceStore_->GetLoadBalancingCapableCarChargers().FilterByIDs(controlledIDs);
    if (!meter || controlled.empty()) return apply(Recommendations{});
    std::vector<std::int64_t> changed;
    for (const auto& c : controlled)
      if (chargingChanged(*c)) changed.push_back(c->ControllerID());
    if (auto r = withdraw(changed, "the charger started or stopped charging"); !r) return r;

    Data data{.Household = household(*meter)};
    for (const auto& c : controlled) {
      data.Devices.push_back(
          charger::NewDevice(BalanceGuardSource, *c, *logger_, *scheduler_, *detector_,
                             cfgSrv_->GetLoadwardenDisableChargerPhaseBalancing()));
    }
    const bool internals = cfgSrv_->GetBalanceGuardReportInternals();
    if (internals) base::log::Debug(fmt::format("Balance guard data: {}", debugJSON(data)));

    if (stale(data.Household)) {
      if (auto r = extendRunningPauses(data); !r) return r;
      pushLogged({}, WaitReasonStaleMeterCurrents);
      return {};
    }
    // What the meter said before the broker connection came back no longer describes the fuse.
    const base::Time renewedAt = lastRenewal();
    if (!reportedAfter(data.Household, renewedAt)) return {};
    if (auto [hold, reason] = engine_->Wait(data); hold) {
      pushLogged({}, reason);
      return {};
    }

    Recommendations recs = engine_->Calculate(data);
    // A renewal during the cycle withdrew what is held; the advice was made from readings of
    // before it.
    if (lastRenewal() != renewedAt) return {};
    if (internals) {
      base::log::Debug(
          fmt::format("Balance guard recommendations: {}",
                      debugJSON(static_cast<const std::vector<Recommendation>&>(recs))));
    }
    if (auto r = alertState_->RecordGuard(); !r) {
      base::log::Error(fmt::format("{}: failed to record last guardianship", BalanceGuardSource),
                       {{"error", r.error().Text()}});
    }
    if (auto r = apply(recs); !r) return r;
    if (!recs.empty()) pushLogged(recs, {});
    return {};
  }

  Result<void> ChargingChanged(std::int64_t deviceID) override {
    base::MutexLock lock(guardLock_);
    const auto ids = cfgSrv_->GetBalanceGuardControlledDevices();
    if (std::ranges::find(ids, deviceID) == ids.end()) return {};
    auto charger = deviceStore_->GetLoadBalancingCapableCarChargerByID(deviceID);
    if (!charger || !chargingChanged(*charger)) return {};
    return withdraw({deviceID}, "the charger started or stopped charging");
  }

 private:
  // A phase switch interrupts the charging without ending it.
  static bool charging(const devicemanager::LoadBalancingCapableCarCharger& c) {
    return c.IsScaledUp() || c.State().State == "switching_phases";
  }

  // Whether the charger's charging started or stopped since the guard last looked; the first
  // look only remembers it.
  bool chargingChanged(const devicemanager::LoadBalancingCapableCarCharger& c)
      LW_REQUIRES(guardLock_) {
    const bool now = charging(c);
    auto [at, first] = charging_.try_emplace(c.ControllerID(), now);
    const bool changed = !first && at->second != now;
    at->second = now;
    return changed;
  }

  // Withdraws the balance guard's actions of `devices`, giving nothing back: the guard decides
  // again from the next report.
  Result<void> withdraw(const std::vector<std::int64_t>& devices, std::string_view why) {
    if (devices.empty()) return {};
    const auto held = scheduler_->ActiveBalancingActions()
                          .FilterSource(BalanceGuardSource)
                          .FilterDevices(devices);
    if (held.empty()) return {};
    std::vector<std::int64_t> ids;
    for (const auto& a : held) ids.push_back(a.DeviceID);
    base::log::Info(
        fmt::format("{}: {}, the balancing action is withdrawn", BalanceGuardSource, why),
        {{"devices", fmt::format("{}", fmt::join(ids, ","))}});
    if (auto r = scheduler_->WithdrawBalancingActions(BalanceGuardSource, ids); !r)
      return Fail(
          Error::Wrap(r.error(), "{}: failed to withdraw balancing actions", BalanceGuardSource));
    return {};
  }

  std::vector<std::int64_t> heldDevices() const {
    std::vector<std::int64_t> ids;
    for (const auto& a : scheduler_->ActiveBalancingActions().FilterSource(BalanceGuardSource))
      ids.push_back(a.DeviceID);
    return ids;
  }

  // Whether the newest phase current was reported after `renewedAt` (always, before any
  // renewal).
  static bool reportedAfter(const Household& h, const base::Time& renewedAt) {
    if (renewedAt.IsZero()) return true;
    return std::ranges::any_of(h.CurrentsAt,
                               [&](const auto& at) { return at.second.After(renewedAt); });
  }

  base::Time lastRenewal() const {
    base::MutexLock lock(renewalLock_);
    return renewedAt_;
  }

  // Runs on the transport's renewal thread, beside a cycle: a command decided before the loss may
  // have been lost with it, and what was decided then answered a household the meter has not
  // described since. Everything is withdrawn, and the next cycles wait for a new report.
  void onRenewed() {
    {
      base::MutexLock lock(renewalLock_);
      renewedAt_ = clock_.Now();
    }
    if (auto r = withdraw(heldDevices(), "the broker connection is back"); !r)
      base::log::Error(fmt::format("{}: failed to withdraw balancing actions", BalanceGuardSource),
                       {{"error", r.error().Text()}});
    base::MutexLock lock(renewalLock_);
    renewed_ = true;
  }

  void arm() {
    if (renewals_) renewal_.emplace(renewals_(), [this] { onRenewed(); });
  }

  // A fired token is spent: the next renewal has a token of its own. The callback takes no lock
  // the cycle holds, so waiting for its end cannot deadlock.
  void rearm() LW_REQUIRES(guardLock_) {
    {
      base::MutexLock lock(renewalLock_);
      if (!std::exchange(renewed_, false)) return;
    }
    renewal_.reset();
    arm();
  }

  Household household(const devicemanager::Meter& meter) const {
    Household h;
    for (const auto& [phase, name] : kMeterPhases) {
      h.Currents[phase] = meter.Current(name);
      h.CurrentsAt[phase] = meter.CurrentAt(name);
    }
    h.CurrentLimit = cfgSrv_->GetBalanceGuardFuseLimit();
    h.Threshold = cfgSrv_->GetBalanceGuardSensitivity().Value();
    h.BalancingBackoff = cfgSrv_->GetBalanceGuardBalancingBackoff();
    h.OverloadBackoff = cfgSrv_->GetBalanceGuardOverloadBackoff();
    h.PhaseChangeBackoff = cfgSrv_->GetBalanceGuardPhaseChangeBackoff();
    h.PauseBackoff = cfgSrv_->GetBalanceGuardPauseBackoff();
    return h;
  }

  // Whether the newest phase current is too old to guard the fuse with. Warns once per stale
  // stretch.
  bool stale(const Household& h) LW_REQUIRES(guardLock_) {
    base::Time newest;
    for (const auto& [phase, at] : h.CurrentsAt) newest = std::max(newest, at);
    const bool isStale = clock_.Now().Sub(newest) > kMaxCurrentsAge;
    if (isStale && !staleWarned_) {
      base::log::Warning(
          fmt::format("{}: main meter currents are stale, holding the cycle", BalanceGuardSource),
          {{"last_current_at", newest.IsZero() ? std::string("never") : newest.FormatRFC3339()}});
    }
    staleWarned_ = isStale;
    return isStale;
  }

  // A held cycle would let a running pause reach its end, and the charger would restart at its
  // old current against a fuse nobody measures. So while the meter is silent the pause goes on as
  // if the last advice still stood; the actions stay as they are, so nothing is raised.
  Result<void> extendRunningPauses(const Data& data) {
    Recommendations pauses;
    for (const auto& d : data.Devices)
      if (d.Paused) pauses.push_back({.DeviceID = d.ID, .Pause = true});
    if (pauses.empty()) return {};
    return ensurePauseSpans(pauses);
  }

  Result<void> apply(const Recommendations& recs) {
    if (auto r = scheduler_->EnsureBalancingActions(BalanceGuardSource, recs.ToBalancingActions());
        !r) {
      return Fail(
          Error::Wrap(r.error(), "{}: failed to ensure balancing actions", BalanceGuardSource));
    }
    return ensurePauseSpans(recs);
  }

  Result<void> ensurePauseSpans(const Recommendations& recs) {
    auto spans = recs.ToScheduleSpans(clock_.Now(), cfgSrv_->GetBalanceGuardInitialPauseInterval());
    if (auto r = scheduler_->EnsureScheduleSpans(schedule::TierBalance, BalanceGuardSource,
                                                 std::move(spans), true);
        !r) {
      return Fail(
          Error::Wrap(r.error(), "{}: failed to ensure schedule spans", BalanceGuardSource));
    }
    return {};
  }

  void pushLogged(const Recommendations& recs, const WaitReason& reason) {
    if (auto r = push(recs, reason); !r) {
      base::log::Error(fmt::format("{}: failed to push timeseries data", BalanceGuardSource),
                       {{"error", r.error().Text()}});
    }
  }

  // One point per recommendation, and a decision point when `reason` is set; all stamped with
  // one reading of the clock.
  Result<void> push(const Recommendations& recs, const WaitReason& reason) {
    const base::Time now = clock_.Now();
    std::vector<timeseries::Point> points;
    for (const auto& rec : recs) {
      auto p = timeseries::NewPoint(
          kRecommendationsMeasurement,
          {{"source", BalanceGuardSource}, {"device_id", std::to_string(rec.DeviceID)}},
          {{"target_phase_mode", rec.TargetPhaseMode.String()},
           {"target_current_limit", rec.TargetCurrentLimit},
           {"pause", rec.Pause},
           {"expected_power", charger::ExpectedPower(rec.TargetCurrentLimit, rec.TargetPhaseMode)}},
          now);
      if (!p) {
        return Fail(Error::Wrap(p.error(), "{}: failed to create recommendation point",
                                BalanceGuardSource));
      }
      points.push_back(*std::move(p));
    }
    if (!reason.empty()) {
      auto p = timeseries::NewPoint(kDecisionsMeasurement, {{"source", BalanceGuardSource}},
                                    {{"reason", std::string(reason)}}, now);
      if (!p) {
        return Fail(
            Error::Wrap(p.error(), "{}: failed to create wait decision point", BalanceGuardSource));
      }
      points.push_back(*std::move(p));
    }
    if (auto r = repository_->WriteDataPoints(points); !r) {
      return Fail(Error::Wrap(r.error(), "{}: failed to write data points", BalanceGuardSource));
    }
    return {};
  }

  std::shared_ptr<const ConfigService> cfgSrv_;
  std::shared_ptr<devicemanager::Store> deviceStore_;
  std::shared_ptr<schedule::Scheduler> scheduler_;
  std::shared_ptr<schedule::OperationLogger> logger_;
  std::shared_ptr<State> alertState_;
  base::Mutex guardLock_;  // held for a whole cycle; the outermost lock
  std::shared_ptr<const Engine> engine_;
  std::shared_ptr<const charger::Detector> detector_;
  std::shared_ptr<timeseries::LoadwardenRepository> repository_;
  const base::Clock& clock_;
  bool staleWarned_ LW_GUARDED_BY(guardLock_) = false;
  // Whether each controlled charger was charging when the guard last looked.
  std::map<std::int64_t, bool> charging_ LW_GUARDED_BY(guardLock_);
  mutable base::Mutex renewalLock_;  // innermost
  // The last renewal of the broker connection; zero before any.
  base::Time renewedAt_ LW_GUARDED_BY(renewalLock_);
  bool renewed_ LW_GUARDED_BY(renewalLock_) = false;  // the armed token fired
  const ConnectionRenewals renewals_;
  // Last, so that it is destroyed first, waiting for a running callback.
  std::optional<std::stop_callback<std::function<void()>>> renewal_;
};

}  // namespace

std::shared_ptr<Manager> NewManager(
    std::shared_ptr<const ConfigService> cfg, std::shared_ptr<devicemanager::Store> deviceStore,
    std::shared_ptr<schedule::Scheduler> scheduler,
    std::shared_ptr<schedule::OperationLogger> logger, std::shared_ptr<State> alertState,
    std::shared_ptr<const Engine> engine, std::shared_ptr<const charger::Detector> detector,
    std::shared_ptr<timeseries::LoadwardenRepository> repository, const base::Clock& clock,
    ConnectionRenewals connectionRenewals) {
  return std::make_shared<manager>(std::move(cfg), std::move(deviceStore), std::move(scheduler),
                                   std::move(logger), std::move(alertState), std::move(engine),
                                   std::move(detector), std::move(repository), clock,
                                   std::move(connectionRenewals));
}

}  // namespace loadwarden::balanceguard
