#include "internal/loadwarden/manager.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/duration/duration.h"
#include "base/log.h"
#include "brackenfold/adapter/cache/cache.h"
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
          std::shared_ptr<schedule::Scheduler> scheduler)
      : cfgSrv_(std::move(cfg)),
        scheduleExecutor_(std::move(executor)),
        deviceStore_(std::move(store)),
        scheduler_(std::move(scheduler)) {}

  std::vector<std::int64_t> ControlledDevices() const override {
    if (!cfgSrv_->GetLoadwardenEnabled()) return {};
    return cfgSrv_->GetLoadwardenControlledDevices();
  }

  base::Result<void> Guard() override {
    std::lock_guard lock(guardLock_);
    auto now = base::ProcessClock().Now();
    if (auto r = scheduler_->ProcessScheduleSpans(now, controllerIDs()); !r) return updateFailed(r);
    // Asked again: the store may have replaced its list while the spans were processed.
    if (auto r = scheduler_->ProcessBalancingActions(controllerIDs()); !r) return updateFailed(r);
    for (auto id : scheduler_->ControlledDevices()) {
      auto controller = deviceStore_->GetControllerByID(id);
      if (!controller) continue;
      auto controllerID = controller->ControllerID();
      scheduleExecutor_->Execute(std::move(controller),
                                 scheduler_->EffectiveScheduleSpan(controllerID),
                                 scheduler_->EffectiveBalancingAction(controllerID));
    }
    return {};
  }

  bool IsEnabled() const override { return cfgSrv_->GetLoadwardenEnabled(); }

  Status GetStatus() const override {
    return Status{.Ready = deviceStore_->IsReady(),
                  .Meter = deviceStore_->GetMainMeter() != nullptr};
  }

 private:
  std::vector<std::int64_t> controllerIDs() const {
    return deviceStore_->GetControllers({}).ControllerIDs();
  }

  static base::Result<void> updateFailed(const base::Result<void>& r) {
    return base::Fail(
        base::Error::Wrap(r.error(), "{}: failed to update the schedule", kServiceName));
  }

  const std::shared_ptr<ConfigService> cfgSrv_;
  const std::shared_ptr<ScheduleExecutor> scheduleExecutor_;
  const std::shared_ptr<devicemanager::Store> deviceStore_;
  const std::shared_ptr<schedule::Scheduler> scheduler_;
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
    if (auto r = mqtt_->PublishToTopic(topic_, *msg); !r) {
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
  cache::ReportingCache cache_;
};

void logFailure(const char* what, const base::Error& e) {
  base::log::Error(fmt::format("{}: {}", kServiceName, what), {{"error", e.Text()}});
}

void guard(Manager& manager) {
  if (auto r = manager.Guard(); !r)
    logFailure("failed to perform loadwarden guardianship", r.error());
}

void reportStatus(Reporter& reporter) {
  if (auto r = reporter.ReportStatus(); !r) logFailure("failed to report status", r.error());
}

}  // namespace

std::shared_ptr<Manager> NewManager(std::shared_ptr<ConfigService> cfg,
                                    std::shared_ptr<ScheduleExecutor> scheduleExecutor,
                                    std::shared_ptr<devicemanager::Store> deviceStore,
                                    std::shared_ptr<schedule::Scheduler> scheduler) {
  return std::make_shared<manager>(std::move(cfg), std::move(scheduleExecutor),
                                   std::move(deviceStore), std::move(scheduler));
}

std::shared_ptr<Reporter> NewReporter(std::shared_ptr<trelkit::Publisher> publisher,
                                      std::shared_ptr<Manager> manager,
                                      std::shared_ptr<schedule::Scheduler> scheduler) {
  return std::make_shared<reporter>(std::move(publisher), std::move(manager), std::move(scheduler));
}

event::Handler NewScheduleUpdateEventHandler(std::shared_ptr<Manager> manager) {
  return event::NewHandler(
      fmt::format("{}_schedule_update_handler", kServiceName),
      [manager = std::move(manager)](const event::Event&) {
        if (!manager->IsEnabled() || !manager->GetStatus().Ready) return;
        guard(*manager);
      },
      10, {event::WaitForDomain("schedule"), event::WaitForClass("schedule_update")});
}

event::Handler NewDeviceRefreshEventHandler(std::shared_ptr<Reporter> reporter) {
  return event::NewHandler(
      fmt::format("{}_device_refresh_handler", kServiceName),
      [reporter = std::move(reporter)](const event::Event&) { reportStatus(*reporter); }, 10,
      {devicemanager::WaitForDevicesRefresh()});
}

std::vector<brackenfold::task::Task> Task(const std::shared_ptr<ConfigService>& cfg,
                                          std::shared_ptr<Manager> manager,
                                          std::shared_ptr<Reporter> reporter,
                                          std::shared_ptr<devicemanager::Store> deviceStore) {
  auto guardInterval = brackenfold::task::IntervalSetting(
      kServiceName, "guard_interval", cfg->GetLoadwardenGuardInterval(), kDefaultGuardInterval);
  auto reporterInterval = brackenfold::task::IntervalSetting(kServiceName, "reporter_interval",
                                                             cfg->GetLoadwardenReporterInterval(),
                                                             kDefaultReporterInterval);
  brackenfold::task::Voter enabled = [manager] { return manager->IsEnabled(); };
  return {
      brackenfold::task::New([manager] { guard(*manager); }, guardInterval, std::move(enabled),
                             devicemanager::StoreIsReady(std::move(deviceStore))),
      brackenfold::task::New([reporter = std::move(reporter)] { reportStatus(*reporter); },
                             reporterInterval),
  };
}

}  // namespace loadwarden::loadwarden
