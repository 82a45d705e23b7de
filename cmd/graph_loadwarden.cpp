// The container's loadwarden slots: the manager that runs the guard cycle and owns the switch
// every guard consults, and the reporter of its status.
#include <utility>

#include "cmd/graph.h"

namespace loadwarden::cmd {

std::shared_ptr<loadwarden::Manager> Graph::getLoadwardenManager() {
  return Lazy(loadwardenManager_, "loadwarden manager", [&] {
    auto executor = getLoadwardenScheduleExecutor();
    auto store = getDeviceStore();
    auto scheduler = getScheduler();
    return loadwarden::NewManager(config_, std::move(executor), std::move(store),
                                  std::move(scheduler), env_);
  });
}

std::shared_ptr<loadwarden::Reporter> Graph::getLoadwardenReporter() {
  return Lazy(loadwardenReporter_, "loadwarden reporter", [&] {
    auto mqtt = getMQTT();
    auto manager = getLoadwardenManager();
    auto scheduler = getScheduler();
    return loadwarden::NewReporter(std::move(mqtt), std::move(manager), std::move(scheduler));
  });
}

}  // namespace loadwarden::cmd
