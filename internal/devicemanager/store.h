#pragma once
// The service's one registry of household devices. The store builds its device list from the hub
// inventory through the extractor, seeds each new device's state records from the inventory's
// last known state and the stored meter history, replaces the list as a whole when the
// inventory's devices change, and announces a replacement with "devices_refresh". The report
// routes hand every reading and state to the record operations, which update the device's state
// records and publish the matching device event; everybody else finds devices through the
// lookups.
//
//   auto store = NewStore(extractor, observer, primeClient, history, events, config, env);
//   listener handlers: NewDeviceChangeEventHandler(store)     // builds the list, rebuilds it
//   tasks:             TaskStore(store)                       // retries, maximum power reloads
//   guard tasks:       task::New(cycle, interval, StoreIsReady(store))
//   if (auto meter = store->GetMainMeter()) double w = meter->Power();
//
// Device objects are shared (std::shared_ptr) with whoever looks them up and stay valid after the
// list was replaced; a new object shares the state records of the object it replaced when both
// are of the same kind, so readings recorded through an old object reach the new one.
//
// Thread safety: every operation may be called from any thread. A refresh runs under a refresh
// mutex for its whole length, network requests included (IsReady takes it too, so it waits for a
// running refresh); the list sits under a reader/writer lock that only the refresh takes for
// writing, to swap the list and publish "devices_refresh". Lookups and record operations take the
// list lock for reading, briefly, and never while a device's state lock is held, so they go on
// with the current list while a refresh waits for the network. refreshMaximumPowerValues takes
// no store lock beyond its lookup. Events are published without waiting.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ampwise/series/series.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "brackenfold/event/listener.h"
#include "brackenfold/event/manager.h"
#include "brackenfold/prime/client.h"
#include "brackenfold/prime/observer/observer.h"
#include "brackenfold/task/task.h"
#include "internal/devicemanager/collections.h"
#include "internal/devicemanager/config_service.h"
#include "internal/devicemanager/extractor.h"

namespace loadwarden::devicemanager {

// What a meter's power or energy reading measures: the net flow of its plain report, negative
// while a house with solar panels exports, or the import alone, as "p_import" and "e_import" of
// the extended report give it, which never is.
enum class Flow { kNet, kImport };

class Store {
 public:
  virtual ~Store() = default;

  // Lookups on the current list; null when nothing matches.
  virtual std::shared_ptr<Controller> GetControllerByID(std::int64_t id) const = 0;
  virtual std::shared_ptr<Controller> GetControllerByTopic(std::string_view topic) const = 0;
  // Every controller of one of the categories; every controller when none is given.
  virtual Controllers GetControllers(const DeviceCategories& categories) const = 0;
  virtual std::shared_ptr<Device> GetDeviceByID(std::int64_t id) const = 0;
  virtual std::shared_ptr<Device> GetDeviceByTopic(std::string_view topic) const = 0;
  // A new list holding the same device objects.
  virtual Devices GetDevices() const = 0;
  virtual std::shared_ptr<LoadBalancingCapableCarCharger> GetLoadBalancingCapableCarChargerByID(
      std::int64_t id) const = 0;
  virtual std::shared_ptr<LoadBalancingCapableCarCharger> GetLoadBalancingCapableCarChargerByTopic(
      std::string_view topic) const = 0;
  virtual LoadBalancingCapableCarChargers GetLoadBalancingCapableCarChargers() const = 0;
  virtual std::shared_ptr<Meter> GetMainMeter() const = 0;
  virtual std::shared_ptr<Meter> GetMeterByID(std::int64_t id) const = 0;
  virtual std::shared_ptr<Meter> GetMeterByTopic(std::string_view topic) const = 0;
  virtual Meters GetMeters() const = 0;
  // Every meter that a report on `topic` concerns: a meter device shared by several devices
  // (two thermostats of one thing) belongs to each of them.
  virtual Meters GetMetersByTopic(std::string_view topic) const = 0;
  virtual bool HasDeviceType(DeviceType type) const = 0;
  // True once a device refresh has succeeded; waits while a refresh runs.
  virtual bool IsReady() const = 0;

  // The record operations of the report routes: each offers the reading (power W, energy kWh,
  // currents A) to the device's state record, at the report's time `t`, then publishes its event,
  // also when the record kept an older value, so that a delayed report still confirms a command.
  // None fails. A meter reading no household meter can give (not finite, a power above 1 MW, a
  // current above 1,000 A, a negative import power or energy) is refused: nothing is recorded or
  // published for it, and a warning is logged once per meter and reading name until that
  // reading is accepted again. A net power or energy is negative while the house exports.
  //
  // The phase currents "i1", "i2", "i3" of `values`, "i" standing for "i1" (and recorded first),
  // each as its magnitude; other names are ignored, and a map without any of the four records
  // and publishes nothing.
  virtual void recordAmperage(Meter& meter, const std::map<std::string, double>& values,
                              base::Time t) = 0;
  // Absent when the charger reported no cable current.
  virtual void recordCableCurrent(LoadBalancingCapableCarCharger& charger,
                                  std::optional<std::int64_t> current, base::Time t) = 0;
  virtual void recordEnergy(Meter& meter, double value, base::Time t, Flow flow) = 0;
  virtual void recordMaxCurrent(LoadBalancingCapableCarCharger& charger, std::int64_t current,
                                base::Time t) = 0;
  virtual void recordOfferedCurrent(CarCharger& charger, std::int64_t current, base::Time t) = 0;
  virtual void recordPhaseMode(LoadBalancingCapableCarCharger& charger, const PhaseMode& mode,
                               base::Time t) = 0;
  // For a charger, also whether it is in state mismatch (not "charging" while metering power).
  virtual void recordPower(Meter& meter, double value, base::Time t, Flow flow) = 0;
  virtual void recordSessionEnergy(CarCharger& charger, double energy, base::Time t) = 0;
  virtual void recordSessionFinishedAt(CarCharger& charger, base::Time finishedAt,
                                       base::Time t) = 0;
  virtual void recordSessionStartedAt(CarCharger& charger, base::Time startedAt, base::Time t) = 0;
  // For a charger, also whether it is in state mismatch.
  virtual void recordState(Controller& controller, const StateValue& value, base::Time t) = 0;

  // Rebuilds the list from the inventory. Unforced, it only retries a refresh that failed, or
  // seeds the history the list was built without. A failure changes nothing but the mark that
  // makes the next unforced call retry. A meter history that cannot be read fails nothing: the
  // devices are seeded without it (logged once), and a later refresh lays it under the readings
  // recorded meanwhile.
  virtual base::Result<void> refreshDevices(bool force) = 0;
  // Reloads every meter's maximum power from the history once the refresh interval has passed
  // since the oldest reload.
  virtual base::Result<void> refreshMaximumPowerValues() = 0;
};

// `maximumPowerRefreshInterval` and `measurementRetention` are fixed for the store's life. The
// store keeps every collaborator it is given. `clock` (the environment's wall clock in the
// service) stamps the device records and dates the history read; it outlives the store and every
// device object the store made.
std::shared_ptr<Store> NewStore(std::shared_ptr<Extractor> extractor,
                                std::shared_ptr<brackenfold::prime::observer::Observer> observer,
                                std::shared_ptr<brackenfold::prime::Client> primeClient,
                                std::shared_ptr<ampwise::series::Repository> repository,
                                std::shared_ptr<brackenfold::event::Manager> eventManager,
                                base::Duration maximumPowerRefreshInterval,
                                base::Duration measurementRetention, const base::Clock& clock);
// The same with both durations read from `config` now.
std::shared_ptr<Store> NewStore(std::shared_ptr<Extractor> extractor,
                                std::shared_ptr<brackenfold::prime::observer::Observer> observer,
                                std::shared_ptr<brackenfold::prime::Client> primeClient,
                                std::shared_ptr<ampwise::series::Repository> repository,
                                std::shared_ptr<brackenfold::event::Manager> eventManager,
                                const ConfigService& config, const base::Clock& clock);

// Two tasks, every 5 minutes and at start, without voters: the retry of a failed device refresh
// and the maximum power reload; each logs its failure and goes on.
std::vector<brackenfold::task::Task> TaskStore(std::shared_ptr<Store> store);
// Agrees once the store has its first device list.
brackenfold::task::Voter StoreIsReady(std::shared_ptr<Store> store);
// "device_manager_device_change_handler": a forced device refresh for every inventory change of
// the devices (the observer's first load and full reloads, a device added, edited or deleted);
// a failure is logged and the handler goes on. The listener runs it on one worker, so two forced
// rebuilds never overlap.
brackenfold::event::Handler NewDeviceChangeEventHandler(std::shared_ptr<Store> store);

}  // namespace loadwarden::devicemanager
