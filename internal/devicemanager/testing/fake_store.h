#pragma once
// A Store for tests: lookups answer from a list the test sets, IsReady and the refresh results
// are scripted, and every record operation is logged as a Call and then offered to the device's
// own state records (so lookups see the reading), without publishing any event.
//
//   auto store = std::make_shared<FakeStore>();
//   store->SetDevices({NewTestMeter(1), NewTestLoadBalancingCapableCarCharger(7)});
//   ... code under test records through the store ...
//   EXPECT_THAT(store->Calls(), ElementsAre(FakeStore::Call{"recordPower", 1, "2500", t}));
//
// Values in a Call are written as text: numbers in their shortest form ("2500", "0.5"), a map as
// its entries in key order ("i1=5 i2=3"), an absent value as "none", a time as RFC 3339, a state
// value as its JSON form, a phase mode as its text. Thread-safe: the router's workers may record
// at the same time as the test reads.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "internal/devicemanager/store.h"

namespace loadwarden::devicemanager::testing {

class FakeStore final : public Store {
 public:
  struct Call {
    std::string op;  // the record operation's name, e.g. "recordPower"
    std::int64_t deviceID = 0;
    std::string value;
    base::Time t;
    friend bool operator==(const Call&, const Call&) = default;
  };

  void SetDevices(Devices devices);
  void SetReady(bool ready);
  // What the next refresh calls return; success until set.
  void SetRefreshDevicesResult(base::Result<void> r);
  void SetRefreshMaximumPowerValuesResult(base::Result<void> r);

  std::vector<Call> Calls() const;
  void ClearCalls();
  // The force flag of every refreshDevices call, in order.
  std::vector<bool> RefreshDevicesCalls() const;
  int RefreshMaximumPowerValuesCalls() const;

  std::shared_ptr<Controller> GetControllerByID(std::int64_t id) const override;
  std::shared_ptr<Controller> GetControllerByTopic(std::string_view topic) const override;
  Controllers GetControllers(const DeviceCategories& categories) const override;
  std::shared_ptr<Device> GetDeviceByID(std::int64_t id) const override;
  std::shared_ptr<Device> GetDeviceByTopic(std::string_view topic) const override;
  Devices GetDevices() const override;
  std::shared_ptr<LoadBalancingCapableCarCharger> GetLoadBalancingCapableCarChargerByID(
      std::int64_t id) const override;
  std::shared_ptr<LoadBalancingCapableCarCharger> GetLoadBalancingCapableCarChargerByTopic(
      std::string_view topic) const override;
  LoadBalancingCapableCarChargers GetLoadBalancingCapableCarChargers() const override;
  std::shared_ptr<Meter> GetMainMeter() const override;
  std::shared_ptr<Meter> GetMeterByID(std::int64_t id) const override;
  std::shared_ptr<Meter> GetMeterByTopic(std::string_view topic) const override;
  Meters GetMeters() const override;
  Meters GetMetersByTopic(std::string_view topic) const override;
  bool HasDeviceType(DeviceType type) const override;
  bool IsReady() const override;

  void recordAmperage(Meter& meter, const std::map<std::string, double>& values,
                      base::Time t) override;
  void recordCableCurrent(LoadBalancingCapableCarCharger& charger,
                          std::optional<std::int64_t> current, base::Time t) override;
  void recordEnergy(Meter& meter, double value, base::Time t, Flow flow) override;
  void recordMaxCurrent(LoadBalancingCapableCarCharger& charger, std::int64_t current,
                        base::Time t) override;
  void recordOfferedCurrent(CarCharger& charger, std::int64_t current, base::Time t) override;
  void recordPhaseMode(LoadBalancingCapableCarCharger& charger, const PhaseMode& mode,
                       base::Time t) override;
  void recordPower(Meter& meter, double value, base::Time t, Flow flow) override;
  void recordSessionEnergy(CarCharger& charger, double energy, base::Time t) override;
  void recordSessionFinishedAt(CarCharger& charger, base::Time finishedAt, base::Time t) override;
  void recordSessionStartedAt(CarCharger& charger, base::Time startedAt, base::Time t) override;
  void recordState(Controller& controller, const StateValue& value, base::Time t) override;

  base::Result<void> refreshDevices(bool force) override;
  base::Result<void> refreshMaximumPowerValues() override;

 private:
  Devices devices() const;
  void log(std::string op, std::int64_t deviceID, std::string value, base::Time t);

  mutable std::mutex mu_;
  Devices devices_;
  bool ready_ = false;
  base::Result<void> refreshDevicesResult_;
  base::Result<void> refreshMaximumPowerValuesResult_;
  std::vector<Call> calls_;
  std::vector<bool> refreshDevicesCalls_;
  int refreshMaximumPowerValuesCalls_ = 0;
};

void PrintTo(const FakeStore::Call& call, std::ostream* os);

}  // namespace loadwarden::devicemanager::testing
