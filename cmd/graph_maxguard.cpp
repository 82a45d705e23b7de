// The container's max guard slots: the alert of the current hour, the engine, the manager that
// runs its cycle and the reporter of its eligible devices.
#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "brackenfold/adapter/cache/cache.h"
#include "cmd/graph.h"

namespace loadwarden::cmd {

// Assembles the max guard from its own parts and from services shared with the other guards. The
// manager takes the alert state and the engine, and the reporter is built over the manager. The
// scheduler has to exist before the manager or the reporter is requested: its first request
// registers this manager, so starting from here on an empty graph comes back to the unfinished
// slot and ends the process.
std::shared_ptr<maxguard::Manager> Graph::getMaxGuardManager() {
  return Lazy(maxGuardManager_, "max guard manager", [&] {
    auto store = getDeviceStore();
    auto watcher = getDeviceWatcher();
    auto scheduler = getScheduler();
    auto alert = getMaxGuardAlertState();
    auto engine = getMaxGuardEngine();
    auto notification = getNotificationService();
    auto timeline = getTimelineManager();
    auto logger = getOperationLogger();
    auto detector = getBalanceGuardDetector();
    auto repository = getLoadwardenRepository();
    return maxguard::NewManager(config_, std::move(store), std::move(watcher), std::move(scheduler),
                                std::move(alert), std::move(engine), std::move(notification),
                                std::move(timeline), std::move(logger), std::move(detector),
                                std::move(repository), env_);
  });
}

std::shared_ptr<maxguard::Reporter> Graph::getMaxGuardReporter() {
  return Lazy(maxGuardReporter_, "max guard reporter", [&] {
    auto mqtt = getMQTT();
    auto manager = getMaxGuardManager();
    return maxguard::NewReporter(
        std::move(mqtt), std::move(manager), brackenfold::adapter::cache::ReportOnChangeOnly(),
        std::make_shared<brackenfold::adapter::cache::ReportingCache>(env_));
  });
}

std::shared_ptr<maxguard::AlertState> Graph::getMaxGuardAlertState() {
  return Lazy(maxGuardAlertState_, "max guard alert state", [&] {
    // The manager and the factory reset use this same instance, so a reset acts on the very alert
    // the manager holds.
    auto a = maxguard::NewAlertState(config_->Model().WorkDir, getDatabase());
    // Unlike the data point repository, whose failed set-up is only logged, an alert state that
    // cannot be loaded stops the start-up.
    if (!a) base::log::Fatal("failed to load alert state", {{"error", a.error().Text()}});
    return *std::move(a);
  });
}

std::shared_ptr<maxguard::Engine> Graph::getMaxGuardEngine() {
  return Lazy(maxGuardEngine_, "max guard engine", [&] { return maxguard::NewEngine(env_); });
}

}  // namespace loadwarden::cmd
