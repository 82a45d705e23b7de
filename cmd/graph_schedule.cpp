// The container's schedule slots: the scheduler, the operation logger, the device manager that
// carries out their commands, the schedule executor that drives it and the effective-schedule
// reporter.
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "cmd/graph.h"

namespace loadwarden::cmd {

// The guards register as the scheduler's eligible-device providers once it is in its slot: their
// factories ask for the scheduler again and get this one.
std::shared_ptr<schedule::Scheduler> Graph::getScheduler() {
  if (scheduler_) return scheduler_;
  Lazy(scheduler_, "scheduler", [&] {
    auto db = getDatabase();
    auto events = getEventManager();
    auto store = getDeviceStore();
    auto s = schedule::NewScheduler(config_, std::move(db), std::move(events), std::move(store),
                                    env_, &env_);
    if (!s) base::log::Fatal("failed to load schedule", {{"error", s.error().Text()}});
    return *std::move(s);
  });
  // The guards that offer eligible devices, in order; each is built on the scheduler above.
  scheduler_->RegisterEligibleDevicesProvider(getPriceGuardManager());
  scheduler_->RegisterEligibleDevicesProvider(getMaxGuardManager());
  scheduler_->RegisterEligibleDevicesProvider(getBalanceGuardManager());
  return scheduler_;
}

std::shared_ptr<schedule::OperationLogger> Graph::getOperationLogger() {
  return Lazy(operationLogger_, "operation logger", [&] {
    auto db = getDatabase();
    auto events = getEventManager();
    auto l = schedule::NewOperationLogger(config_, std::move(db), std::move(events), env_, &env_);
    if (!l) base::log::Fatal("failed to load operation logs", {{"error", l.error().Text()}});
    return *std::move(l);
  });
}

std::shared_ptr<devicemanager::Manager> Graph::getDeviceManager() {
  return Lazy(deviceManager_, "device manager", [&] {
    auto mqtt = getMQTT();
    auto events = getEventManager();
    return devicemanager::NewManager(std::move(mqtt), std::move(events), *config_, env_);
  });
}

std::shared_ptr<loadwarden::ScheduleExecutor> Graph::getLoadwardenScheduleExecutor() {
  return Lazy(scheduleExecutor_, "schedule executor", [&] {
    auto manager = getDeviceManager();
    auto store = getDeviceStore();
    auto scheduler = getScheduler();
    auto logger = getOperationLogger();
    // Read once: a changed cool-down takes effect at the next start.
    return loadwarden::NewScheduleExecutor(std::move(manager), std::move(store),
                                           std::move(scheduler), std::move(logger),
                                           config_->GetLoadwardenExecutionCooldown(), env_, env_);
  });
}

std::shared_ptr<schedule::Reporter> Graph::getScheduleReporter() {
  return Lazy(scheduleReporter_, "schedule reporter", [&] {
    auto scheduler = getScheduler();
    auto mqtt = getMQTT();
    return schedule::NewReporter(std::move(scheduler), std::move(mqtt));
  });
}

}  // namespace loadwarden::cmd
