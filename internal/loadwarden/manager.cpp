#include "internal/loadwarden/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "brackenfold/adapter/cache/cache.h"
#include "brackenfold/config/handlers.h"
#include "internal/devicemanager/events.h"
#include "trelkit/message.h"

namespace loadwarden::loadwarden {
namespace {

namespace event = brackenfold::event;
namespace cache = brackenfold::adapter::cache;

class manager final : public Manager {
 public:
  manager(std::shared_ptr<ConfigService> cfg, std::shared_ptr<ScheduleExecutor> executor,
          std::shared_ptr<devicemanager::Store> store,
          std::shared_ptr<schedule::Scheduler> scheduler, const base::Clock& clock)
      : cfgSrv_(std::move(cfg)),
        scheduleExecutor_(std::move(executor)),
        deviceStore_(std::move(store)),
        scheduler_(std::move(scheduler)),
        clock_(clock) {}

  std::vector<std::int64_t> ControlledDevices() const override {
    if (!cfgSrv_->GetLoadwardenEnabled()) return {};
    return cfgSrv_->GetLoadwardenControlledDevices();
  }

  base::Result<void> Guard() override {
    std::lock_guard lock(guardLock_);
    // A sweep passes them all; left, they would cost the next announcement's cycle a pass each.
    (void)scheduler_->TakeChanged();
    if (auto r = cycle(std::nullopt, Pass::kGuard); !r) return updateFailed(r);
    return {};
  }

  base::Result<void> GuardChanged() override {
    std::lock_guard lock(guardLock_);
    if (auto r = cycle(scheduler_->TakeChanged(), Pass::kGuard); !r) return updateFailed(r);
    return {};
  }

  bool IsEnabled() const override { return cfgSrv_->GetLoadwardenEnabled(); }

  base::Result<void> Release() override {
    std::lock_guard lock(guardLock_);
    if (auto r = endGuardSpans(); !r) return releaseFailed(r);
    if (auto r = withdrawActions(); !r) return releaseFailed(r);
    if (auto r = cycle(std::nullopt, Pass::kGiveBack); !r) return releaseFailed(r);
    return {};
  }

  bool Releasing() const override {
    if (!scheduler_->ActiveBalancingActions().FilterSource(schedule::RestoreSource).empty())
      return true;
    return !scheduler_->ActiveSchedule()
                .Filter({schedule::FilterSpanByStatuses({schedule::SpanStatusActive}), isGuardSpan})
                .empty();
  }

  base::Result<void> SessionEnded(std::int64_t deviceID) override {
    std::lock_guard lock(guardLock_);
    const auto controlled = ControlledDevices();
    if (std::ranges::find(controlled, deviceID) == controlled.end()) return {};
    if (auto r = scheduler_->GiveBackChargers({deviceID}); !r)
      return base::Fail(base::Error::Wrap(r.error(), "{}: failed to give back the charger {}",
                                          kServiceName, deviceID));
    return {};
  }

  Status GetStatus() const override {
    return Status{.Ready = deviceStore_->IsReady(),
                  .Meter = deviceStore_->GetMainMeter() != nullptr};
  }

 private:
  std::vector<std::int64_t> controllerIDs() const {
    return deviceStore_->GetControllers({}).ControllerIDs();
  }

  // The cycle's core, under guardLock_: the scheduler advances its spans and cleans its actions
  // against the devices the store knows, then each device with something to execute gets a
  // pass: with `changed`, only those it names and those the advance changed; without, every one,
  // as a sweep that also reaches a span whose end came with no change of the schedule. A
  // give-back pass goes only where there is a way back to take.
  base::Result<void> cycle(const std::optional<std::vector<std::int64_t>>& changed, Pass pass) {
    const auto now = clock_.Now();
    auto advanced = scheduler_->ProcessScheduleSpans(now, controllerIDs());
    if (!advanced) return base::Fail(advanced.error());
    // Asked again: the store may have replaced its list while the spans were processed.
    auto withdrawn = scheduler_->ProcessBalancingActions(controllerIDs());
    if (!withdrawn) return base::Fail(withdrawn.error());
    std::set<std::int64_t> due;
    if (changed) {
      due.insert(changed->begin(), changed->end());
      due.insert(advanced->begin(), advanced->end());
      due.insert(withdrawn->begin(), withdrawn->end());
    }
    for (auto id : scheduler_->ControlledDevices()) {
      if (changed && !due.contains(id)) continue;
      auto controller = deviceStore_->GetControllerByID(id);
      if (!controller) continue;
      if (pass == Pass::kGiveBack && !wayBack(id, now)) continue;
      scheduleExecutor_->Execute(std::move(controller), pass);
    }
    return {};
  }

  bool wayBack(std::int64_t id, const base::Time& now) const {
    auto span = scheduler_->EffectiveScheduleSpan(id);
    auto action = scheduler_->EffectiveBalancingAction(id);
    return (span && IsWayBack(*span, now)) || (action && IsRestore(*action));
  }

  static base::Result<void> updateFailed(const base::Result<void>& r) {
    return base::Fail(
        base::Error::Wrap(r.error(), "{}: failed to update the schedule", kServiceName));
  }

  static base::Result<void> releaseFailed(const base::Result<void>& r) {
    return base::Fail(
        base::Error::Wrap(r.error(), "{}: failed to release the schedule", kServiceName));
  }

  static bool isGuardSpan(const schedule::Span& s) {
    return s.Tier != schedule::TierOverride && s.Tier != schedule::TierForcedOverride;
  }

  // Each guard's wish becomes nothing: its pending spans go and its active ones end now, so that
  // the executor reverts them as at their own end.
  base::Result<void> endGuardSpans() {
    const auto now = clock_.Now();
    std::set<std::pair<schedule::Tier, std::string>> wishes;
    for (const auto& s : scheduler_->ActiveSchedule()) {
      const bool held = s.Status == schedule::SpanStatusPending ||
                        (s.Status == schedule::SpanStatusActive && s.To.After(now));
      if (held && isGuardSpan(s)) wishes.emplace(s.Tier, s.Source);
    }
    for (const auto& [tier, source] : wishes) {
      if (auto r = scheduler_->EnsureScheduleSpans(tier, source, {}, false); !r) return r;
    }
    return {};
  }

  // Withdraws every guard's action; a load-balancing charger that a guard changed, whether its
  // action is still held or was withdrawn earlier, is to be offered what it had before again,
  // which the scheduler holds as an action of its own until the charger has it, across a restart
  // too.
  base::Result<void> withdrawActions() {
    std::vector<std::int64_t> devices;
    const auto add = [&](std::int64_t id) {
      if (std::ranges::find(devices, id) == devices.end()) devices.push_back(id);
    };
    for (const auto& a : scheduler_->ActiveBalancingActions())
      if (a.Source != schedule::RestoreSource) add(a.DeviceID);
    for (const auto& c : deviceStore_->GetLoadBalancingCapableCarChargers())
      if (c) add(c->ControllerID());
    if (devices.empty()) return {};
    return scheduler_->GiveBackChargers(devices);
  }

  const std::shared_ptr<ConfigService> cfgSrv_;
  const std::shared_ptr<ScheduleExecutor> scheduleExecutor_;
  const std::shared_ptr<devicemanager::Store> deviceStore_;
  const std::shared_ptr<schedule::Scheduler> scheduler_;
  const base::Clock& clock_;
  std::mutex guardLock_;  // one guard cycle at a time; taken before the scheduler's lock
};

class reporter final : public Reporter {
 public:
  reporter(std::shared_ptr<trelkit::Publisher> mqtt, std::shared_ptr<Manager> manager,
           std::shared_ptr<schedule::Scheduler> scheduler)
      : mqtt_(std::move(mqtt)), manager_(std::move(manager)), scheduler_(std::move(scheduler)) {}

  base::Result<void> ReportStatus() override {
    std::lock_guard lock(lock_);
    auto status = manager_->GetStatus();
    if (!cache_.ReportRequired(strategy_, kStatusReportType, "", status)) return {};
    auto msg = trelkit::NewObjectMessage(kStatusReportType, kServiceName, status);
    if (auto r = mqtt_->PublishToTopic(topic_, *msg, trelkit::Delivery::kKept); !r) {
      return base::Fail(
          base::Error::Wrap(r.error(), "{}: failed to publish status report", kServiceName));
    }
    cache_.Reported(kStatusReportType, "", status);
    return {};
  }

 private:
  std::mutex lock_;  // one report at a time: ask the cache, publish and record as one step
  const std::shared_ptr<trelkit::Publisher> mqtt_;
  const std::shared_ptr<Manager> manager_;
  const std::shared_ptr<schedule::Scheduler> scheduler_;
  const std::string topic_ = kReportTopic;
  const cache::ReportingStrategy strategy_ = cache::ReportOnChangeOnly();
  // check-time: it reports on change only, so its report times are never read
  cache::ReportingCache cache_{base::SystemClock::Instance()};
};

void guard(Manager& manager) {
  if (auto r = manager.Guard(); !r)
    base::log::Failure(kServiceName, "failed to perform loadwarden guardianship", r.error());
}

void release(Manager& manager) {
  if (auto r = manager.Release(); !r)
    base::log::Failure(kServiceName, "failed to give back the guarded devices", r.error());
}

void reportStatus(Reporter& reporter) {
  if (auto r = reporter.ReportStatus(); !r)
    base::log::Failure(kServiceName, "failed to report status", r.error());
}

}  // namespace

std::shared_ptr<Manager> NewManager(std::shared_ptr<ConfigService> cfg,
                                    std::shared_ptr<ScheduleExecutor> scheduleExecutor,
                                    std::shared_ptr<devicemanager::Store> deviceStore,
                                    std::shared_ptr<schedule::Scheduler> scheduler,
                                    const base::Clock& clock) {
  return std::make_shared<manager>(std::move(cfg), std::move(scheduleExecutor),
                                   std::move(deviceStore), std::move(scheduler), clock);
}

std::shared_ptr<Reporter> NewReporter(std::shared_ptr<trelkit::Publisher> publisher,
                                      std::shared_ptr<Manager> manager,
                                      std::shared_ptr<schedule::Scheduler> scheduler) {
  return std::make_shared<reporter>(std::move(publisher), std::move(manager), std::move(scheduler));
}

event::Handler NewScheduleUpdateEventHandler(std::shared_ptr<Manager> manager) {
  return event::NewHandler(
      fmt::format("{}_schedule_update_handler", kServiceName),
      [manager = std::move(manager)](const event::Event& e) {
        if (!manager->IsEnabled() || !manager->GetStatus().Ready) return;
        if (!e.PayloadAs<schedule::ScheduleUpdate>()) {
          guard(*manager);
        } else if (auto r = manager->GuardChanged(); !r) {
          base::log::Failure(kServiceName, "failed to perform loadwarden guardianship", r.error());
        }
      },
      // The cycle takes every device changed since the last from the scheduler, not from the
      // event, so an announcement lost to a full queue costs nothing while another is queued: the
      // queue need not hold a burst of the guards' decisions.
      10, {event::WaitForDomain("schedule"), event::WaitForClass("schedule_update")});
}

event::Handler NewDeviceRefreshEventHandler(std::shared_ptr<Reporter> reporter) {
  return event::NewHandler(
      fmt::format("{}_device_refresh_handler", kServiceName),
      [reporter = std::move(reporter)](const event::Event&) { reportStatus(*reporter); }, 10,
      {devicemanager::WaitForDevicesRefresh()});
}

event::Handler NewEnabledChangeEventHandler(std::shared_ptr<Manager> manager) {
  return event::NewHandler(
      fmt::format("{}_enabled_change_handler", kServiceName),
      [manager = std::move(manager)](const event::Event&) {
        if (!manager->IsEnabled()) release(*manager);
      },
      10, {brackenfold::config::WaitForConfigurationUpdate(kServiceName, "enabled")});
}

event::Handler NewSessionFinishedEventHandler(std::shared_ptr<Manager> manager) {
  return event::NewHandler(
      fmt::format("{}_session_finished_handler", kServiceName),
      [manager = std::move(manager)](const event::Event& e) {
        auto session = e.PayloadAs<devicemanager::SessionLifecycleEvent>();
        if (!session || !manager->IsEnabled()) return;
        if (auto r = manager->SessionEnded(session->DeviceID); !r)
          base::log::Failure(kServiceName, "failed to give back the charger after its session",
                             r.error());
      },
      10, {devicemanager::WaitForSessionLifecycle({devicemanager::SessionLifecycleFinished})});
}

std::vector<brackenfold::task::Task> Task(const std::shared_ptr<ConfigService>& cfg,
                                          std::shared_ptr<Manager> manager,
                                          std::shared_ptr<Reporter> reporter,
                                          std::shared_ptr<devicemanager::Store> deviceStore) {
  auto guardInterval = brackenfold::task::IntervalSetting(kServiceName, "guard_interval",
                                                          cfg->GetLoadwardenGuardInterval(),
                                                          settings::kGuardInterval.Fallback);
  auto reporterInterval = brackenfold::task::IntervalSetting(kServiceName, "reporter_interval",
                                                             cfg->GetLoadwardenReporterInterval(),
                                                             settings::kReporterInterval.Fallback);
  // Off, the task only finishes giving back what a release could not give at once.
  brackenfold::task::Voter enabled = [manager] {
    return manager->IsEnabled() || manager->Releasing();
  };
  return {
      brackenfold::task::New(
          [manager] {
            if (manager->IsEnabled())
              guard(*manager);
            else
              release(*manager);
          },
          guardInterval, std::move(enabled), devicemanager::StoreIsReady(std::move(deviceStore))),
      brackenfold::task::New([reporter = std::move(reporter)] { reportStatus(*reporter); },
                             reporterInterval),
  };
}

}  // namespace loadwarden::loadwarden
