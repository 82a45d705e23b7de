#pragma once
// The service's periodic tasks: one list, in the order the task manager starts their threads.
//
//   auto tasks = tasks::New({.observer = observer, .deviceStore = store, .deviceWatcher =
//   watcher}); builder.WithTask(std::move(tasks));
//
// In order: the inventory refresh, the device refresh, the maximum-power refresh and the device
// watch, each every 5 minutes and at start, without voters; then the energy price report at its
// configured interval while a delivery area is set. A failed run is logged at error level and the
// task runs again at its next tick.
//
// The list shares the components it is given; each task runs on a thread of its own and every
// component guards itself. Build it on one thread, before the task manager runs.
#include <memory>
#include <vector>

#include "brackenfold/prime/observer/observer.h"
#include "brackenfold/root/service/service.h"
#include "brackenfold/task/task.h"
#include "internal/devicemanager/store.h"
#include "internal/devicemanager/watcher.h"
#include "internal/energyprice/config_service.h"
#include "internal/energyprice/manager.h"

namespace loadwarden::tasks {

// What the tasks drive; every member but `influxClient` is required.
struct Inputs {
  std::shared_ptr<brackenfold::prime::observer::Observer> observer;
  std::shared_ptr<devicemanager::Store> deviceStore;
  std::shared_ptr<devicemanager::Watcher> deviceWatcher;
  // The device refreshes read the meter history through it. The task manager stops before the
  // services, so a request in flight to a frozen server would hold the stop for its whole
  // time-out: the stop request of those tasks stops the client, which ends the request at once.
  std::shared_ptr<brackenfold::root::Service> influxClient = nullptr;

  // The energy price report; its interval is read from `energyPriceConfig` when the list is built.
  std::shared_ptr<energyprice::ConfigService> energyPriceConfig;
  std::shared_ptr<energyprice::Manager> energyPriceManager;
};

std::vector<brackenfold::task::Task> New(const Inputs& in);

}  // namespace loadwarden::tasks
