#include "internal/maxguard/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/peer_text.h"

namespace loadwarden::maxguard {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using devicemanager::Controllers;

constexpr double kPowerCap = 50000;  // W: keeps a near-empty hour's limit readable in graphs
// A device switched on shows its draw in the main meter's readings within this.
constexpr base::Duration kDrawShows = std::chrono::minutes(1);

bool isHeldMaxGuardSpan(const schedule::Span& s) {
  return s.Source == kServiceName &&
         (s.Status == schedule::SpanStatusActive || s.Status == schedule::SpanStatusPending);
}

std::int64_t expectedPower(const Recommendation& r) {
  const std::string& m = r.TargetPhaseMode.String();
  if (m == "NL1" || m == "NL2" || m == "NL3") return r.TargetCurrentLimit * 230;
  if (m == "L1L2" || m == "L2L3" || m == "L3L1") return r.TargetCurrentLimit * 460;
  return r.TargetCurrentLimit * 690;
}

class manager final : public Manager {
 public:
  manager(std::shared_ptr<ConfigService> cfg, std::shared_ptr<devicemanager::Store> store,
          std::shared_ptr<devicemanager::Watcher> watcher,
          std::shared_ptr<schedule::Scheduler> scheduler, std::shared_ptr<AlertState> alert,
          std::shared_ptr<Engine> engine,
          std::shared_ptr<brackenfold::notification::Notification> notify,
          std::shared_ptr<brackenfold::notification::Timeline> timeline,
          std::shared_ptr<schedule::OperationLogger> logger,
          std::shared_ptr<charger::Detector> detector,
          std::shared_ptr<timeseries::LoadwardenRepository> repository, const base::Clock& clock)
      : cfgSrv_(std::move(cfg)),
        deviceStore_(std::move(store)),
        deviceWatcher_(std::move(watcher)),
        scheduler_(std::move(scheduler)),
        alertState_(std::move(alert)),
        engine_(std::move(engine)),
        notificationManager_(std::move(notify)),
        timelineManager_(std::move(timeline)),
        logger_(std::move(logger)),
        detector_(std::move(detector)),
        repository_(std::move(repository)),
        clock_(clock) {}

  Result<void> ApplySchedule() override {
    std::lock_guard lock(mu_);
    const Controllers controlled = controlledDevices();
    if (auto r = cleanUpSchedule(controlled); !r) {
      return Fail(Error::Wrap(r.error(), "{}: failed to clean up schedule", kServiceName));
    }
    if (auto r = cleanUpBalancingActions(controlled); !r) return r;

    auto meter = deviceStore_->GetMainMeter();
    if (!meter) return {};
    const base::Duration refresh = cfgSrv_->GetMaxGuardPowerRefreshInterval();
    if (clock_.Now().Sub(meter->PowerAt()) >= refresh) {
      if (auto r = deviceWatcher_->RefreshPowerMeasurement(*meter); !r) {
        // The service is stopping; a decision now would never be carried out.
        if (devicemanager::IsStopped(r.error())) return {};
        return Fail(Error::Wrap(
            r.error(), "{}: failed to refresh power measurement of the main meter", kServiceName));
      }
    }
    const maxguard::EnergyStatus status = statusOf(*meter, controlled);
    keepHourEnergy(*meter, status);
    if (auto r = alertState_->ExpireAlert(status.Time); !r) {
      return Fail(Error::Wrap(r.error(), "{}: failed to expire alert", kServiceName));
    }

    // Every tick tidies up and keeps the status fresh, but the engine decides at most once per
    // guard interval: a change handler's cycle right after a tick would otherwise see the
    // chargers before they had a chance to follow the last decision.
    const base::Duration interval = cfgSrv_->GetMaxGuardGuardInterval();
    const base::Time now = clock_.Now();
    if (lastScheduleApplied_ &&
        *lastScheduleApplied_ > now.Add(-interval - std::chrono::milliseconds(500))) {
      return {};
    }
    lastScheduleApplied_ = now;

    Data data{status, chargerSnapshots(controlled), charger::MeterCurrents(*meter),
              mayComeOn(controlled), comingBack(controlled)};
    if (auto w = engine_->Wait(data); w.hold) {
      record(status, {}, w.reason);
      return {};
    }
    if (status.Power <= status.PowerLimit() && status.Energy <= status.EnergyLimit) {
      if (auto r = alertState_->ClearAlert(); !r) {
        return Fail(Error::Wrap(r.error(), "{}: failed to clear the alert", kServiceName));
      }
    }
    BalanceDecision decision = engine_->Balance(data);
    if (decision.enough) {
      if (auto r = ensureActions(decision.recommendations); !r) return r;
      record(status, decision.recommendations, "");
      return {};
    }
    const bool noPausing = cfgSrv_->GetLoadwardenDisableChargerPausing();
    if (noPausing) {
      if (auto r = ensureActions(decision.recommendations); !r) return r;
    } else if (auto r = ensureStarts(data, decision.recommendations); !r) {
      return r;
    }
    record(status, {}, "insufficient_balancing");
    return escalate(status, controlled, noPausing);
  }

  std::size_t EligibleDevicesCount() const override { return GetEligibleDevices().size(); }

  Result<maxguard::EnergyStatus> EnergyStatus() const override {
    auto meter = deviceStore_->GetMainMeter();
    if (!meter) {
      return Fail("{}: no main electricity meter was found in the device store", kServiceName);
    }
    return statusOf(*meter, controlledDevices());
  }

  Controllers GetEligibleDevices() const override {
    return deviceStore_->GetControllers({devicemanager::DeviceCategoryHeating,
                                         devicemanager::DeviceCategoryWaterHeating,
                                         devicemanager::DeviceCategoryCarCharging});
  }

 private:
  Controllers controlledDevices() const {
    const auto ids = cfgSrv_->GetMaxGuardControlledDevices();
    const std::set<std::int64_t> wanted(ids.begin(), ids.end());
    Controllers out;
    for (const auto& c : GetEligibleDevices()) {
      if (wanted.contains(c->ControllerID())) out.push_back(c);
    }
    return out;
  }

  // The controlled devices the store knows as load-balancing-capable chargers, in order.
  devicemanager::LoadBalancingCapableCarChargers chargersOf(const Controllers& controlled) const {
    devicemanager::LoadBalancingCapableCarChargers out;
    for (const auto& c : controlled) {
      if (auto ch = deviceStore_->GetLoadBalancingCapableCarChargerByID(c->ControllerID())) {
        out.push_back(ch);
      }
    }
    return out;
  }

  // A device that left the list while held down must come back up: restating the held spans of
  // the devices still controlled cuts its active span to now, so the executor reverts it as at a
  // natural end, and drops its pending ones. Expiring the span instead would never revert it.
  Result<void> cleanUpSchedule(const Controllers& controlled) {
    const auto ids = controlled.ControllerIDs();
    const std::set<std::int64_t> keep(ids.begin(), ids.end());
    const base::Time now = clock_.Now();
    schedule::Spans held;
    bool removed = false;
    for (const auto& s : scheduler_->ActiveSchedule()) {
      if (s.Tier != schedule::TierGuardianship || !isHeldMaxGuardSpan(s)) continue;
      if (keep.contains(s.DeviceID)) {
        held.push_back(s);
      } else if (s.To.Sub(now) > base::Duration::zero()) {
        removed = true;  // a span already cut waits for the guard cycle to revert it
      }
    }
    if (!removed) return {};
    if (auto r = scheduler_->EnsureScheduleSpans(schedule::TierGuardianship, kServiceName,
                                                 std::move(held), false);
        !r) {
      return Fail(Error::Wrap(r.error(), "{}: failed to abort schedule span", kServiceName));
    }
    return {};
  }

  Result<void> cleanUpBalancingActions(const Controllers& controlled) {
    const auto ids = chargersOf(controlled).IDs();
    if (ids.empty()) return {};
    if (auto r = scheduler_->CleanUpBalancingActions(kServiceName, ids); !r) {
      auto inner = Error::Wrap(r.error(), "{}: failed to clean up balancing actions", kServiceName);
      return Fail(
          Error::Wrap(std::move(inner), "{}: failed to clean up balancing actions", kServiceName));
    }
    return {};
  }

  maxguard::EnergyStatus statusOf(const devicemanager::Meter& meter,
                                  const Controllers& controlled) const {
    std::vector<ampwise::series::Series> chargerSeries;
    for (const auto& ch : chargersOf(controlled)) chargerSeries.push_back(ch->PowerSeries());
    return newStatus(meter.PowerSeries(), meter.Power(), cfgSrv_->GetMaxGuardHourlyEnergyLimit(),
                     cfgSrv_->GetMaxGuardSafetyBuffer(),
                     ampwise::series::EstimationStrategyPrevious, std::move(chargerSeries), clock_,
                     alertState_->KeptHourEnergy());
  }

  // The hour's energy up to the meter's last reading, for a start later in the hour. The status
  // counts nothing after that reading, so the two agree; a reading of an earlier hour says
  // nothing of this one.
  void keepHourEnergy(const devicemanager::Meter& meter, const maxguard::EnergyStatus& status) {
    const base::Time at = meter.PowerAt();
    if (at.IsZero() || at.Truncate(std::chrono::hours(1)) != status.hourStart()) return;
    if (auto r = alertState_->KeepHourEnergy({at, status.Energy, meter.Power()}); !r)
      base::log::Error(fmt::format("{}: failed to keep the hour's energy", kServiceName),
                       {{"error", r.error().Text()}});
  }

  std::vector<charger::Device> chargerSnapshots(const Controllers& controlled) const {
    const bool noPhaseBalancing = cfgSrv_->GetLoadwardenDisableChargerPhaseBalancing();
    std::vector<charger::Device> out;
    for (const auto& ch : chargersOf(controlled)) {
      out.push_back(charger::NewDevice(kServiceName, *ch, *logger_, *scheduler_, *detector_,
                                       noPhaseBalancing));
    }
    return out;
  }

  // What the controlled devices other than the chargers that draw nothing now may draw when they
  // come on: switched back on, or on with a thermostat that calls for heat again, or just
  // switched on with a draw that no report has shown yet. A charger's start is bounded to the
  // room they leave; a device whose power is not known leaves none.
  double mayComeOn(const Controllers& controlled) const {
    double out = 0;
    for (const auto& c : controlled) {
      if (deviceStore_->GetLoadBalancingCapableCarChargerByID(c->ControllerID())) continue;
      if (c->Power() > 0 || (!c->IsScaledUp() && !c->CanBeScaledUp())) continue;
      if (c->MaximumPower() <= 0) return std::numeric_limits<double>::infinity();
      out += c->MaximumPower();
    }
    return out;
  }

  // What the controlled devices other than the chargers that draw nothing take when a guard's
  // hold of them ends within a scale-down period, or ended a moment ago and their draw has not
  // shown yet: the guard's own pause of a boiler above all. A raise into the room that pause left
  // was cut again minutes after the boiler came back, and one in the instant it came back, its
  // draw in no reading yet, ten minutes after. A device whose power is not known leaves none.
  double comingBack(const Controllers& controlled) const {
    const base::Time now = clock_.Now();
    const base::Time horizon = now.Add(cfgSrv_->GetMaxGuardScaleDownPeriod());
    std::map<std::int64_t, base::Time> heldUntil;
    for (const auto& s : scheduler_->ActiveSchedule()) {
      if (s.Type != schedule::SpanTypeKeepScaledDown || s.From.After(now) ||
          !s.To.After(now.Add(-kDrawShows)) ||
          (s.Status != schedule::SpanStatusActive && s.Status != schedule::SpanStatusExpired))
        continue;
      if (auto& until = heldUntil[s.DeviceID]; s.To.After(until)) until = s.To;
    }
    double out = 0;
    for (const auto& c : controlled) {
      const auto held = heldUntil.find(c->ControllerID());
      if (held == heldUntil.end() || held->second.After(horizon) || c->Power() > 0) continue;
      if (deviceStore_->GetLoadBalancingCapableCarChargerByID(c->ControllerID())) continue;
      if (c->MaximumPower() <= 0) return std::numeric_limits<double>::infinity();
      out += c->MaximumPower();
    }
    return out;
  }

  // When the chargers' steps are not enough the guard pauses rather than steps, and its actions
  // for the charging chargers stay as they were; a charger that may start still gets its step for
  // the start, or a start would come at whatever current it had.
  Result<void> ensureStarts(const Data& data, const Recommendations& recommendations) {
    std::set<std::int64_t> starting;
    for (const auto& d : data.Devices) {
      if (!d.Active && d.CanStart) starting.insert(d.ID);
    }
    Recommendations kept;
    for (const auto& a : scheduler_->ActiveBalancingActions()) {
      if (a.Source == kServiceName && !starting.contains(a.DeviceID))
        kept.push_back({a.DeviceID, a.TargetOfferedCurrent, a.TargetPhaseMode});
    }
    bool any = false;
    for (const auto& r : recommendations) {
      if (!starting.contains(r.DeviceID)) continue;
      kept.push_back(r);
      any = true;
    }
    return any ? ensureActions(kept) : Result<void>{};
  }

  Result<void> ensureActions(const Recommendations& recommendations) {
    if (auto r =
            scheduler_->EnsureBalancingActions(kServiceName, recommendations.toBalancingActions());
        !r) {
      return Fail(Error::Wrap(r.error(), "{}: failed to ensure balancing actions", kServiceName));
    }
    return {};
  }

  Result<void> escalate(const maxguard::EnergyStatus& status, const Controllers& controlled,
                        bool noPausing) {
    if (auto r = alertState_->RaiseAlert(status.Time); !r) {
      return Fail(Error::Wrap(r.error(), "{}: failed to persist alert status", kServiceName));
    }
    if (status.Energy > status.EnergyLimit && alertState_->ExceededAt().IsZero()) {
      auto r = tell("energy_limit_exceeded", "energy_threshold_limit_exceeded",
                    [&] { return alertState_->SetExceededAt(status.Time); });
      if (!r) {
        return Fail(Error::Wrap(r.error(), "{}: failed to send exceeded energy limit notification",
                                kServiceName));
      }
    }
    const base::Duration minimalTimeLeft = cfgSrv_->GetMaxGuardMinimalTimeLeft();
    const base::Duration tolerance = cfgSrv_->GetMaxGuardTolerancePeriod();
    const bool act =
        status.TimeLeft() < minimalTimeLeft || status.Time.Sub(alertState_->RaisedAt()) > tolerance;
    if (!act) return {};

    if (auto device = pick(controlled, noPausing)) return scaleDown(*device);
    if (!alertState_->ImminentAt().IsZero()) return {};
    return tell("energy_imminent_limit", "energy_threshold_imminent_limit",
                [&] { return alertState_->SetImminentAt(status.Time); });
  }

  // Each step only after the one before succeeded, so that a failed send is tried again by the
  // next escalation and the user is told once.
  template <typename Persist>
  Result<void> tell(const std::string& event, const std::string& timelineEvent, Persist persist) {
    if (auto r = notificationManager_->Event({.EventName = event}); !r) {
      return Fail(Error::Wrap(r.error(), "{}: failed to send notification event", kServiceName));
    }
    if (auto r = timelineManager_->Event({.EventName = timelineEvent}); !r) {
      return Fail(Error::Wrap(r.error(), "{}: failed to send timeline event", kServiceName));
    }
    if (auto r = persist(); !r) {
      return Fail(Error::Wrap(r.error(), "{}: failed to persist alert status", kServiceName));
    }
    return {};
  }

  std::shared_ptr<devicemanager::Controller> pick(const Controllers& controlled,
                                                  bool noPausing) const {
    const schedule::Spans spans = scheduler_->ActiveSchedule();
    std::set<std::int64_t> held;
    for (const auto& s : spans) {
      if (isHeldMaxGuardSpan(s)) held.insert(s.DeviceID);
    }
    struct candidate {
      std::shared_ptr<devicemanager::Controller> device;
      std::optional<base::Time> lastEnd;
      double power = 0;
    };
    std::vector<candidate> candidates;
    for (const auto& c : controlled) {
      if (noPausing && c->Type() == devicemanager::DeviceTypeCarCharger) continue;
      if (held.contains(c->ControllerID()) || !c->CanBeScaledDown()) continue;
      candidate k{c, std::nullopt, c->Power()};
      for (const auto& s : spans) {
        if (s.DeviceID != c->ControllerID() || s.Source != kServiceName ||
            s.Tier != schedule::TierGuardianship ||
            (s.Status != schedule::SpanStatusActive && s.Status != schedule::SpanStatusExpired)) {
          continue;
        }
        if (!k.lastEnd || s.To.Sub(*k.lastEnd) > base::Duration::zero()) k.lastEnd = s.To;
      }
      candidates.push_back(std::move(k));
    }
    if (candidates.empty()) return nullptr;
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const candidate& a, const candidate& b) {
                       if (a.lastEnd.has_value() != b.lastEnd.has_value()) return !a.lastEnd;
                       if (a.lastEnd) {
                         const auto d = a.lastEnd->Sub(*b.lastEnd);
                         if (d != base::Duration::zero()) return d < base::Duration::zero();
                       }
                       return a.power > b.power;
                     });
    return candidates.front().device;
  }

  Result<void> scaleDown(const devicemanager::Controller& device) {
    const base::Time from = clock_.Now();
    const base::Duration period = cfgSrv_->GetMaxGuardScaleDownPeriod();
    schedule::Span span =
        schedule::NewSpan(device.ControllerID(), from, from.Add(period), schedule::TierGuardianship,
                          "", schedule::SpanTypeKeepScaledDown, kServiceName, true);
    if (auto r = scheduler_->AddScheduleSpan(span); !r) {
      return Fail(Error::Wrap(r.error(), "{}: failed to schedule scale down for device {} ({})",
                              kServiceName, base::QuotePeerText(device.Name()),
                              device.ControllerID()));
    }
    return {};
  }

  // Monitoring never stops the guard: a failure is logged and the cycle goes on.
  void record(const maxguard::EnergyStatus& status, const Recommendations& recommendations,
              const std::string& reason) {
    if (auto r = writePoints(status, recommendations, reason); !r) {
      base::log::Error(fmt::format("{}: failed to publish monitoring data", kServiceName),
                       {{"error", r.error().Text()}});
    }
  }

  Result<void> writePoints(const maxguard::EnergyStatus& s, const Recommendations& recommendations,
                           const std::string& reason) {
    std::vector<timeseries::Point> points;
    const timeseries::Fields fields{
        {"power", std::min(s.Power, kPowerCap)},
        {"power_limit", std::min(s.PowerLimit(), kPowerCap)},
        {"unbuffered_power_limit", std::min(s.UnbufferedPowerLimit(), kPowerCap)},
        {"energy_limit", s.EnergyLimit},
        {"energy", s.Energy},
        {"energy_left", s.EnergyLeft()},
        {"safety_buffer", s.SafetyBuffer},
        {"energy_limit_exceeded", s.EnergyLimitExceeded()},
        {"power_limit_exceeded", s.PowerLimitExceeded()},
        {"unbuffered_power_limit_exceeded", s.UnbufferedPowerLimitExceeded()},
        {"time_left", std::chrono::duration<double>(s.TimeLeft()).count()},
        {"power_baseline_5", s.PowerBaseline5},
        {"power_baseline_10", s.PowerBaseline10},
        {"power_baseline_15", s.PowerBaseline15},
        {"power_baseline_30", s.PowerBaseline30},
        {"power_baseline_60", s.PowerBaseline60},
    };
    auto status = timeseries::NewPoint("energy_status", {}, fields, s.Time);
    if (!status) return Fail(status.error());
    points.push_back(std::move(*status));
    for (const auto& rec : recommendations) {
      auto p = timeseries::NewPoint(
          "balancing_recommendations",
          {{"source", kServiceName}, {"device_id", std::to_string(rec.DeviceID)}},
          {{"target_phase_mode", rec.TargetPhaseMode.String()},
           {"target_current_limit", rec.TargetCurrentLimit},
           {"expected_power", expectedPower(rec)}},
          s.Time);
      if (!p) {
        return Fail(
            Error::Wrap(p.error(), "{}: failed to create recommendation point", kServiceName));
      }
      points.push_back(std::move(*p));
    }
    if (!reason.empty()) {
      auto p = timeseries::NewPoint("balancing_decisions", {{"source", kServiceName}},
                                    {{"reason", reason}}, s.Time);
      if (!p) {
        return Fail(
            Error::Wrap(p.error(), "{}: failed to create wait decision point", kServiceName));
      }
      points.push_back(std::move(*p));
    }
    if (auto r = repository_->WriteDataPoints(points); !r) {
      return Fail(Error::Wrap(r.error(), "{}: failed to write data points", kServiceName));
    }
    return {};
  }

  std::mutex mu_;
  std::shared_ptr<ConfigService> cfgSrv_;
  std::shared_ptr<devicemanager::Store> deviceStore_;
  std::shared_ptr<devicemanager::Watcher> deviceWatcher_;
  std::shared_ptr<schedule::Scheduler> scheduler_;
  std::shared_ptr<AlertState> alertState_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<brackenfold::notification::Notification> notificationManager_;
  std::shared_ptr<brackenfold::notification::Timeline> timelineManager_;
  std::shared_ptr<schedule::OperationLogger> logger_;
  std::shared_ptr<charger::Detector> detector_;
  std::shared_ptr<timeseries::LoadwardenRepository> repository_;
  const base::Clock& clock_;
  std::optional<base::Time> lastScheduleApplied_;  // unset until a cycle passes the skip rule
};

}  // namespace

std::shared_ptr<Manager> NewManager(
    std::shared_ptr<ConfigService> cfg, std::shared_ptr<devicemanager::Store> deviceStore,
    std::shared_ptr<devicemanager::Watcher> deviceWatcher,
    std::shared_ptr<schedule::Scheduler> scheduler, std::shared_ptr<AlertState> alertState,
    std::shared_ptr<Engine> engine,
    std::shared_ptr<brackenfold::notification::Notification> notificationManager,
    std::shared_ptr<brackenfold::notification::Timeline> timelineManager,
    std::shared_ptr<schedule::OperationLogger> logger, std::shared_ptr<charger::Detector> detector,
    std::shared_ptr<timeseries::LoadwardenRepository> repository, const base::Clock& clock) {
  return std::make_shared<manager>(std::move(cfg), std::move(deviceStore), std::move(deviceWatcher),
                                   std::move(scheduler), std::move(alertState), std::move(engine),
                                   std::move(notificationManager), std::move(timelineManager),
                                   std::move(logger), std::move(detector), std::move(repository),
                                   clock);
}

}  // namespace loadwarden::maxguard
