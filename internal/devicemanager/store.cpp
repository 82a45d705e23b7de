#include "internal/devicemanager/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "internal/devicemanager/events.h"

namespace loadwarden::devicemanager {

namespace {

namespace event = brackenfold::event;
namespace observer = brackenfold::prime::observer;
namespace prime = brackenfold::prime;
namespace series = ampwise::series;
namespace task = brackenfold::task;
using base::Error;
using base::Result;
using namespace std::chrono_literals;

// Beyond what any household connection can carry.
constexpr double kMaxPower = 1e6;    // W
constexpr double kMaxCurrent = 1e3;  // A

class store final : public Store {
 public:
  store(std::shared_ptr<Extractor> extractor, std::shared_ptr<observer::Observer> primeObserver,
        std::shared_ptr<prime::Client> primeClient, std::shared_ptr<series::Repository> repository,
        std::shared_ptr<event::Manager> eventManager, base::Duration maximumPowerRefreshInterval,
        base::Duration measurementRetention, const base::Clock& clock)
      : extractor_(std::move(extractor)),
        primeObserver_(std::move(primeObserver)),
        primeClient_(std::move(primeClient)),
        repository_(std::move(repository)),
        eventManager_(std::move(eventManager)),
        maximumPowerRefreshInterval_(maximumPowerRefreshInterval),
        measurementRetention_(measurementRetention),
        clock_(clock) {}

  // ---- Lookups ----

  std::shared_ptr<Controller> GetControllerByID(std::int64_t id) const override {
    return read()->GetControllerByID(id);
  }
  std::shared_ptr<Controller> GetControllerByTopic(std::string_view topic) const override {
    return std::dynamic_pointer_cast<Controller>(firstByTopic(topic));
  }
  Controllers GetControllers(const DeviceCategories& categories) const override {
    std::shared_lock l(mainLock_);
    return kinds_.controllers.FilterByCategories(categories);
  }
  std::shared_ptr<Device> GetDeviceByID(std::int64_t id) const override {
    return read()->GetByID(id);
  }
  std::shared_ptr<Device> GetDeviceByTopic(std::string_view topic) const override {
    return firstByTopic(topic);
  }
  Devices GetDevices() const override {
    std::shared_lock l(mainLock_);
    return devices_;
  }
  std::shared_ptr<LoadBalancingCapableCarCharger> GetLoadBalancingCapableCarChargerByID(
      std::int64_t id) const override {
    return read()->GetLoadBalancingCapableCarChargerByID(id);
  }
  std::shared_ptr<LoadBalancingCapableCarCharger> GetLoadBalancingCapableCarChargerByTopic(
      std::string_view topic) const override {
    return std::dynamic_pointer_cast<LoadBalancingCapableCarCharger>(firstByTopic(topic));
  }
  LoadBalancingCapableCarChargers GetLoadBalancingCapableCarChargers() const override {
    std::shared_lock l(mainLock_);
    return kinds_.chargers;
  }
  std::shared_ptr<Meter> GetMainMeter() const override { return read()->GetMainMeter(); }
  std::shared_ptr<Meter> GetMeterByID(std::int64_t id) const override {
    return read()->GetMeterByID(id);
  }
  std::shared_ptr<Meter> GetMeterByTopic(std::string_view topic) const override {
    return std::dynamic_pointer_cast<Meter>(firstByTopic(topic));
  }
  Meters GetMeters() const override {
    std::shared_lock l(mainLock_);
    return kinds_.meters;
  }
  Meters GetMetersByTopic(std::string_view topic) const override {
    std::shared_lock l(mainLock_);
    Meters out;
    for (std::size_t at : byTopic_.Find(topic))
      if (auto m = std::dynamic_pointer_cast<Meter>(devices_[at])) out.push_back(std::move(m));
    return out;
  }
  bool HasDeviceType(DeviceType type) const override { return read()->HasDeviceType(type); }

  bool IsReady() const override {
    base::MutexLock l(refreshLock_);
    return initialized_;
  }

  // ---- Record operations ----

  void recordAmperage(Meter& meter, const std::map<std::string, double>& values,
                      base::Time t) override {
    bool recorded = false;
    // "i" is the single current of a plain meter report, the current of phase "i1"; a phase's
    // own entry, recorded after it, wins. The fuse carries a current's magnitude whatever the
    // sign a meter gives it.
    auto record = [&](const std::string& name, std::string_view phase) {
      auto it = values.find(name);
      if (it == values.end()) return;
      const double amps = std::fabs(it->second);
      if (!plausible(meter, phase, amps, 0, kMaxCurrent)) return;
      meter.recordCurrent(amps, t, measurementRetention_, phase);
      recorded = true;
    };
    record("i", "i1");
    for (const char* phase : {"i1", "i2", "i3"}) record(phase, phase);
    if (!recorded) return;
    eventManager_->Publish(
        newMeasurementUpdateEvent(meter.MeterID(), "A", series::DirectionImport));
    if (meter.Type() == DeviceTypeMainMeter)
      eventManager_->Publish(newMainMeterMeasurementUpdateEvent("A", series::DirectionImport));
  }

  void recordCableCurrent(LoadBalancingCapableCarCharger& charger,
                          std::optional<std::int64_t> current, base::Time t) override {
    charger.recordCableCurrent(current, t);
    eventManager_->Publish(newCableCurrentUpdateEvent(charger.ID(), current));
  }

  void recordEnergy(Meter& meter, double value, base::Time t, Flow flow) override {
    const double max = std::numeric_limits<double>::max();
    if (!plausible(meter, flow == Flow::kImport ? "e_import" : "energy", value,
                   flow == Flow::kImport ? 0 : -max, max))
      return;
    meter.recordEnergy(value, t, measurementRetention_);
    eventManager_->Publish(
        newMeasurementUpdateEvent(meter.MeterID(), "kWh", series::DirectionImport));
  }

  void recordMaxCurrent(LoadBalancingCapableCarCharger& charger, std::int64_t current,
                        base::Time t) override {
    charger.recordMaxCurrent(current, t);
    eventManager_->Publish(newMaxCurrentUpdateEvent(charger.ID(), current));
  }

  void recordOfferedCurrent(CarCharger& charger, std::int64_t current, base::Time t) override {
    charger.recordOfferedCurrent(current, t);
    eventManager_->Publish(newOfferedCurrentUpdateEvent(charger.ID(), current));
  }

  void recordPhaseMode(LoadBalancingCapableCarCharger& charger, const PhaseMode& mode,
                       base::Time t) override {
    charger.recordPhaseMode(mode, t);
    eventManager_->Publish(newPhaseModeUpdateEvent(charger.ID(), mode));
  }

  void recordPower(Meter& meter, double value, base::Time t, Flow flow) override {
    if (!plausible(meter, flow == Flow::kImport ? "p_import" : "power", value,
                   flow == Flow::kImport ? 0 : -kMaxPower, kMaxPower))
      return;
    meter.recordPower(value, t, measurementRetention_);
    if (meter.Type() == DeviceTypeCarCharger)
      detectCarChargerStateMismatch(GetControllerByID(meter.ID()).get(), &meter, t);
    eventManager_->Publish(
        newMeasurementUpdateEvent(meter.MeterID(), "W", series::DirectionImport));
  }

  void recordSessionEnergy(CarCharger& charger, double energy, base::Time t) override {
    charger.recordSessionEnergy(energy, t);
  }

  void recordSessionFinishedAt(CarCharger& charger, base::Time finishedAt, base::Time t) override {
    charger.recordSessionFinishedAt(finishedAt, t);
  }

  void recordSessionStartedAt(CarCharger& charger, base::Time startedAt, base::Time t) override {
    charger.recordSessionStartedAt(startedAt, t);
    eventManager_->Publish(newSessionUpdateEvent(charger.ID()));
  }

  void recordState(Controller& controller, const StateValue& value, base::Time t) override {
    const bool wasCharging = controller.IsScaledUp();
    controller.recordState(value, t);
    if (controller.Type() == DeviceTypeCarCharger) {
      // A charger that charges again answers again: what went unconfirmed before it did no longer
      // holds its commands back.
      if (!wasCharging && controller.State().State == "charging") controller.clearControlTimeout();
      detectCarChargerStateMismatch(&controller, GetMeterByID(controller.ID()).get(), t);
    }
    eventManager_->Publish(newStateUpdateEvent(controller.ControllerID(), value));
  }

  // ---- Refreshing ----

  Result<void> refreshDevices(bool force) override {
    base::MutexLock refreshing(refreshLock_);
    if (!force && !refreshFailure_ && unseeded_.empty()) return {};
    historyFailed_ = false;

    auto prepared = prepareDevices();
    if (!prepared) {
      refreshFailure_ = true;
      return base::Fail(Error::Wrap(prepared.error(), "store: failed to refresh devices"));
    }
    initialized_ = true;
    refreshFailure_ = false;
    if (*prepared) {
      TopicIndex byTopic(**prepared);
      Kinds kinds{(*prepared)->GetMeters(), (*prepared)->GetControllers(),
                  (*prepared)->GetLoadBalancingCapableCarChargers()};
      std::unique_lock writing(mainLock_);
      devices_ = std::move(**prepared);
      byTopic_ = std::move(byTopic);
      kinds_ = std::move(kinds);
      eventManager_->Publish(newDevicesRefreshEvent());
    }
    seedMissingHistory();
    return {};
  }

  Result<void> refreshMaximumPowerValues() override {
    Meters meters = GetMeters();
    if (meters.empty()) return {};
    if (meters.oldestMaximumPowerRefreshedAt()
            .Add(maximumPowerRefreshInterval_)
            .After(clock_.Now()))
      return {};

    auto values = repository_->PowerMaximumValues(meters.MeterIDs());
    if (!values)
      return base::Fail(Error::Wrap(
          values.error(), "store: failed to retrieve maximum values from the series repository"));
    for (const auto& meter : meters)
      meter->recordMaximumPower(series::GetValue(
          values->Find(meter->MeterID(), ampwise::unit::Power("W"), series::DirectionImport)));
    return {};
  }

 private:
  // The current list under the read side of the list lock, held until the end of the full
  // expression: `read()->GetMainMeter()` is one locked lookup.
  class locked {
   public:
    locked(std::shared_mutex& mu, const Devices& devices) : lock_(mu), devices_(devices) {}
    const Devices* operator->() const { return &devices_; }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    const Devices& devices_;
  };

  // The new list, or none when it equals the current one.
  Result<std::optional<Devices>> prepareDevices() LW_REQUIRES(refreshLock_) {
    auto inventory = primeObserver_->GetDevices();
    if (!inventory)
      return base::Fail(Error::Wrap(inventory.error(),
                                    "store: failed to retrieve devices from the prime observer"));
    Devices fresh = extractor_->Extract(*inventory);
    // Only the refresh ever writes the list, and it holds the refresh mutex, so reading the list
    // here needs no list lock.
    if (fresh.areEqual(devices_)) return std::optional<Devices>();
    fresh.inheritStates(devices_);
    if (auto r = initializeDevices(fresh); !r)
      return base::Fail(Error::Wrap(r.error(), "store: failed to initialize devices"));
    return std::optional<Devices>(std::move(fresh));
  }

  // Seeds every device that inherited nothing, all of them or, on a failure, none.
  Result<void> initializeDevices(const Devices& devices) LW_REQUIRES(refreshLock_) {
    Devices pending;
    for (const auto& d : devices)
      if (!d->isStateInitialized()) pending.push_back(d);
    if (pending.empty()) return {};

    auto state = primeClient_->GetState();
    if (!state)
      return base::Fail(
          Error::Wrap(state.error(), "store: failed to retrieve state from the prime client"));
    std::vector<std::int64_t> meterIDs = pending.GetMeters().MeterIDs();
    auto history = readHistory(meterIDs);
    if (!history && history.error().Is(base::ErrorKind::kCanceled))
      return base::Fail(history.error());
    if (history) {
      for (auto id : meterIDs) unseeded_.erase(id);
    } else {
      // Guarding needs the devices, not their history: the history only seeds the series, and a
      // later refresh lays it under the readings recorded meanwhile.
      if (unseeded_.empty())
        base::log::Error(
            "store: failed to retrieve the meter history, the devices go on without it",
            {{"error", history.error().Text()}});
      unseeded_.insert(meterIDs.begin(), meterIDs.end());
      historyFailed_ = true;
      history = std::pair<series::Measurements, series::Values>();
    }

    stateInitializationContext context{
        .clock = clock_,
        .deviceStates = *state ? (*state)->Devices : prime::StateDevices{},
        .values = std::move(history->second),
        .measurements = std::move(history->first),
        .measurementRetention = measurementRetention_,
    };
    for (const auto& d : pending) d->initializeState(context);
    return {};
  }

  // The stored readings of the meters and their maxima.
  Result<std::pair<series::Measurements, series::Values>> readHistory(
      const std::vector<std::int64_t>& meterIDs) const {
    if (meterIDs.empty()) return {};
    base::Time to = clock_.Now();
    base::Time from = to.Add(-measurementRetention_);
    auto measurements = repository_->Measurements(from, to, meterIDs);
    if (!measurements)
      return base::Fail(
          Error::Wrap(measurements.error(),
                      "store: failed to retrieve measurements from the series repository"));
    auto maxima = repository_->PowerMaximumValues(meterIDs);
    if (!maxima)
      return base::Fail(Error::Wrap(
          maxima.error(), "store: failed to retrieve maximum values from the series repository"));
    return std::pair{std::move(*measurements), std::move(*maxima)};
  }

  // The meters seeded without their history get it once the history can be read again; until
  // then every refresh tries anew (once), quietly, since the failure was logged once.
  void seedMissingHistory() LW_REQUIRES(refreshLock_) {
    if (unseeded_.empty() || historyFailed_) return;
    auto history = readHistory({unseeded_.begin(), unseeded_.end()});
    if (!history) return;
    for (const auto& meter : GetMeters())
      if (unseeded_.contains(meter->MeterID()))
        meter->seedHistory(history->first, history->second, measurementRetention_);
    unseeded_.clear();
    base::log::Info("store: the meter history is seeded");
  }

  // Whether `value` of the reading `name` is one a household meter can give: finite, from `min`
  // to `max`. A refused reading is warned of once per meter and name until the next accepted
  // one, so a meter that keeps sending nonsense cannot flood the log.
  bool plausible(const Meter& meter, std::string_view name, double value, double min, double max) {
    const bool ok = std::isfinite(value) && value >= min && value <= max;
    auto key = std::pair{meter.MeterID(), std::string(name)};
    base::MutexLock l(refusedLock_);
    if (ok) {
      if (!refused_.empty()) refused_.erase(key);
      return true;
    }
    if (refused_.insert(std::move(key)).second)
      base::log::Warning("store: refused a reading no household meter can give",
                         {{"meter", std::to_string(meter.MeterID())},
                          {"reading", std::string(name)},
                          {"value", fmt::format("{}", value)}});
    return false;
  }

  // A charger is in mismatch while it is not "charging" but its meter shows power; judged on the
  // records as they stand after the new reading or state.
  static void detectCarChargerStateMismatch(Controller* controller, const Meter* meter,
                                            base::Time t) {
    if (controller == nullptr || meter == nullptr) return;
    bool mismatch = controller->State().State != "charging" && meter->Power() > 0;
    controller->recordStateMismatch(mismatch, t);
  }

  locked read() const { return locked(mainLock_, devices_); }

  // The first device of the list that serves the topic, as Devices::GetByTopic finds it.
  std::shared_ptr<Device> firstByTopic(std::string_view topic) const {
    std::shared_lock l(mainLock_);
    auto found = byTopic_.Find(topic);
    return found.empty() ? nullptr : devices_[found.front()];
  }

  const std::shared_ptr<Extractor> extractor_;
  const std::shared_ptr<observer::Observer> primeObserver_;
  const std::shared_ptr<prime::Client> primeClient_;
  const std::shared_ptr<series::Repository> repository_;
  const std::shared_ptr<event::Manager> eventManager_;
  const base::Duration maximumPowerRefreshInterval_;
  const base::Duration measurementRetention_;
  const base::Clock& clock_;

  // The devices of each kind, in list order, sorted out once with the list: the guards' cycles
  // and every change of the schedule ask for them, and a walk that casts each device would cost
  // them as much as the household has devices.
  struct Kinds {
    Meters meters;
    Controllers controllers;
    LoadBalancingCapableCarChargers chargers;
  };

  mutable std::shared_mutex mainLock_;  // over the list and its views; written only under
                                        // refreshLock_
  mutable base::Mutex refreshLock_;     // over refreshing and the marks below
  Devices devices_;
  TopicIndex byTopic_;  // of devices_, replaced with it
  Kinds kinds_;         // of devices_, replaced with it
  bool initialized_ = false;
  bool refreshFailure_ = false;
  std::set<std::int64_t> unseeded_ LW_GUARDED_BY(refreshLock_);  // meters seeded without history
  bool historyFailed_ LW_GUARDED_BY(refreshLock_) = false;       // during the refresh under way
  base::Mutex refusedLock_;
  // Meter and reading names whose last reading was refused.
  std::set<std::pair<std::int64_t, std::string>> refused_ LW_GUARDED_BY(refusedLock_);
};

}  // namespace

std::shared_ptr<Store> NewStore(std::shared_ptr<Extractor> extractor,
                                std::shared_ptr<observer::Observer> observer,
                                std::shared_ptr<prime::Client> primeClient,
                                std::shared_ptr<series::Repository> repository,
                                std::shared_ptr<event::Manager> eventManager,
                                base::Duration maximumPowerRefreshInterval,
                                base::Duration measurementRetention, const base::Clock& clock) {
  return std::make_shared<store>(std::move(extractor), std::move(observer), std::move(primeClient),
                                 std::move(repository), std::move(eventManager),
                                 maximumPowerRefreshInterval, measurementRetention, clock);
}

std::shared_ptr<Store> NewStore(std::shared_ptr<Extractor> extractor,
                                std::shared_ptr<observer::Observer> observer,
                                std::shared_ptr<prime::Client> primeClient,
                                std::shared_ptr<series::Repository> repository,
                                std::shared_ptr<event::Manager> eventManager,
                                const ConfigService& config, const base::Clock& clock) {
  return NewStore(std::move(extractor), std::move(observer), std::move(primeClient),
                  std::move(repository), std::move(eventManager),
                  config.GetDeviceManagerStoreMaxPowerRefreshInterval(),
                  config.GetDeviceManagerStoreMeasurementRetention(), clock);
}

namespace {

// A refresh cut short by the service's stop (the InfluxDB client stops first) is no fault of the
// household's devices; only real failures are reported as errors.
void LogFailedRefresh(std::string_view what, const Error& e) {
  if (e.Is(base::ErrorKind::kCanceled)) {
    base::log::Info("store: refresh cut short by the stop", {{"error", e.Text()}});
  } else {
    base::log::Error(what, {{"error", e.Text()}});
  }
}

}  // namespace

std::vector<task::Task> TaskStore(std::shared_ptr<Store> store) {
  return {
      task::New(
          [store] {
            if (auto r = store->refreshDevices(false); !r)
              LogFailedRefresh("store: failed to refresh devices", r.error());
          },
          5min),
      task::New(
          [store] {
            if (auto r = store->refreshMaximumPowerValues(); !r)
              LogFailedRefresh("store: failed to refresh maximum power values of devices",
                               r.error());
          },
          5min),
  };
}

task::Voter StoreIsReady(std::shared_ptr<Store> store) {
  return [store = std::move(store)] { return store->IsReady(); };
}

event::Handler NewDeviceChangeEventHandler(std::shared_ptr<Store> store) {
  return event::NewHandler(fmt::format("{}_device_change_handler", kEventDomain),
                           [store = std::move(store)](const event::Event&) {
                             if (auto r = store->refreshDevices(true); !r)
                               LogFailedRefresh("store: failed to refresh devices", r.error());
                           },
                           10, {observer::WaitForDeviceChange()});
}

}  // namespace loadwarden::devicemanager
