#pragma once
// The device watcher keeps the readings the guards depend on fresh. Devices report on their own,
// but a report can be lost and some devices report rarely: every 5 minutes a pass walks all
// meters (power, energy, phase currents) and then all controllers (state), and for each reading
// older than its interval sends the matching report request through a command executor of its
// own, waiting up to 30 s for the confirming event, one request at a time. The main meter is
// watched more closely than other meters, a car charger more closely than other controllers.
//
//   auto watcher = NewWatcher(mqtt, bus, store, env);
//   tasks.push_back(TaskWatcher(watcher));                  // at start, then every 5 minutes
//   watcher->RefreshPowerMeasurement(*mainMeter);           // the max guard, directly
//
// An unanswered request is counted on the device (its state records keep the counts across
// rebuilds of the device list) and stretches the pause before the next request along a ladder of
// 5 min, 45 min and 24 h, 3 time-outs per step; it does not end a pass. Any other failure (the
// publish failed) is counted nowhere and ends the pass. Nothing is retried within a pass.
//
// Ownership: the watcher shares the store with the rest of the process and owns nothing else.
// Thread safety: it takes no lock and keeps no state; Watch runs on the watcher task's thread,
// and the guards' direct Refresh calls may overlap it from threads of their own, also for the
// same device.
#include <memory>
#include <stop_token>

#include "base/clock.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/time.h"
#include "brackenfold/event/manager.h"
#include "brackenfold/task/task.h"
#include "internal/devicemanager/device.h"
#include "internal/devicemanager/manager.h"
#include "internal/devicemanager/store.h"
#include "trelkit/publisher.h"

namespace loadwarden::devicemanager {

struct WatcherConfig {
  base::Duration DeviceTimeout{};             // every request, whatever the adapter; 30 s
  base::Duration StateInterval{};             // state age, controllers but chargers; 24 h
  base::Duration MismatchedStateInterval{};   // how long a charger's mismatch may last; 5 min
  base::Duration CarChargerStateInterval{};   // state age, car chargers; 3 h
  base::Duration MainMeterPowerInterval{};    // 5 min
  base::Duration MainMeterEnergyInterval{};   // 20 min
  base::Duration MainMeterCurrentInterval{};  // 5 min
  base::Duration PowerInterval{};             // every other meter; 30 min
  base::Duration EnergyInterval{};            // 45 min
  base::Duration CurrentInterval{};           // 30 min
  base::Duration InitialBackoff{};            // fewer than BackoffThreshold time-outs; 5 min
  base::Duration RepeatedBackoff{};           // fewer than twice BackoffThreshold; 45 min
  base::Duration FinalBackoff{};              // more; 24 h
  int BackoffThreshold = 0;                   // 3

  // Fills every zero field with its default.
  void setDefaults();
  // The ladder's pause after `timeouts` unanswered requests.
  base::Duration getBackoff(int timeouts) const;
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Each sends the device's report request and waits for its confirmation. An unanswered request
  // is counted on the device before the error (for which IsCommandTimeout holds) is returned. A
  // measurement the meter cannot make sends nothing and fails, uncounted; so does a request cut
  // short by the service's stop (IsStopped).
  virtual base::Result<void> RefreshAmperageMeasurements(Meter& meter) = 0;
  virtual base::Result<void> RefreshControllerState(Controller& controller) = 0;
  virtual base::Result<void> RefreshEnergyMeasurement(Meter& meter) = 0;
  virtual base::Result<void> RefreshPowerMeasurement(Meter& meter) = 0;
  // One pass over the store's meters, then its controllers. A stop requested on `stop` ends the
  // pass at the next device, or at once while a request waits; a stopped pass is no failure.
  virtual base::Result<void> Watch(std::stop_token stop) = 0;
};

// The production watcher: default settings, elapsed times on the wall clock of `env`, which must
// outlive the watcher, and its stop ends every request's wait, the guards' direct Refresh calls
// included (see commandExecutor).
std::shared_ptr<Watcher> NewWatcher(std::shared_ptr<trelkit::Publisher> mqtt,
                                    std::shared_ptr<brackenfold::event::Manager> eventManager,
                                    std::shared_ptr<Store> store, base::Environment& env);
// With settings of the caller's (completed by setDefaults) and the clock that measures elapsed
// times; `clock` must outlive the watcher.
std::shared_ptr<Watcher> newWatcher(commandExecutor executor, std::shared_ptr<Store> store,
                                    WatcherConfig cfg, const base::Clock& clock);

// Every 5 minutes and at start, without voters: a Watch pass, whose failure is logged as
// "watcher: failed to watch devices". The task manager's stop ends a running pass.
brackenfold::task::Task TaskWatcher(std::shared_ptr<Watcher> watcher);

}  // namespace loadwarden::devicemanager
