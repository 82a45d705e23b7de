#pragma once
// The service's periodic tasks: one list, in the order the task manager starts their threads.
//
//   auto tasks =
//       tasks::New({.observer = observer, .deviceStore = store, .deviceWatcher = watcher}, env);
//   builder.WithTask(std::move(tasks));
//
// In order, each every 5 minutes and at start, without voters: the inventory refresh, the device
// refresh, the maximum-power refresh and the device watch. Then the loadwarden guard cycle and
// status report, the max guard cycle and eligible-devices report, the price guard cycle and
// eligible-devices report, the energy price report while a delivery area is set, the balance
// guard's cycle and eligible-devices report and its amperage watcher every 10 s, the
// effective-schedule report and the activation report after its random pause, each at its
// configured interval (read now). A failed run is logged at error level and the task runs again at
// its next tick.
//
// The list shares the components it is given; each task runs on a thread of its own and every
// component guards itself. Build it on one thread, before the task manager runs.
#include <memory>
#include <vector>

#include "base/environment.h"
#include "brackenfold/prime/observer/observer.h"
#include "brackenfold/root/service/service.h"
#include "brackenfold/task/task.h"
#include "internal/balanceguard/detector.h"
#include "internal/balanceguard/manager.h"
#include "internal/balanceguard/tasks.h"
#include "internal/config/service.h"
#include "internal/devicemanager/store.h"
#include "internal/devicemanager/watcher.h"
#include "internal/energyprice/manager.h"
#include "internal/loadwarden/manager.h"
#include "internal/maxguard/manager.h"
#include "internal/maxguard/reporter.h"
#include "internal/priceguard/manager.h"
#include "internal/priceguard/reporter.h"
#include "internal/reporter/reporter.h"
#include "internal/schedule/reporter.h"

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

  // The components' intervals are read from it when the list is built.
  std::shared_ptr<config::Service> config = nullptr;
  // The loadwarden guard cycle and status report.
  std::shared_ptr<loadwarden::Manager> loadwardenManager = nullptr;
  std::shared_ptr<loadwarden::Reporter> loadwardenReporter = nullptr;
  // The max guard cycle and eligible-devices report.
  std::shared_ptr<maxguard::Manager> maxGuardManager = nullptr;
  std::shared_ptr<maxguard::Reporter> maxGuardReporter = nullptr;
  // The price guard cycle, while loadwarden is enabled, and its eligible-devices report.
  std::shared_ptr<priceguard::Manager> priceGuardManager = nullptr;
  std::shared_ptr<priceguard::Reporter> priceGuardReporter = nullptr;
  // The energy price report.
  std::shared_ptr<energyprice::Manager> energyPriceManager = nullptr;
  // The balance guard's cycle, eligible-devices report and amperage watcher.
  std::shared_ptr<balanceguard::Manager> balanceGuardManager = nullptr;
  std::shared_ptr<balanceguard::Reporter> balanceGuardReporter = nullptr;
  std::shared_ptr<balanceguard::Watcher> balanceGuardWatcher = nullptr;
  // The effective-schedule report.
  std::shared_ptr<schedule::Reporter> scheduleReporter = nullptr;
  // The activation report to the cloud.
  std::shared_ptr<reporter::ActivationReporter> activationReporter = nullptr;
};

// `env` times the activation report's random pause and outlives the list.
std::vector<brackenfold::task::Task> New(const Inputs& in, base::Environment& env);

}  // namespace loadwarden::tasks
