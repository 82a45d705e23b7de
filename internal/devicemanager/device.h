#pragma once
// The ladder of interfaces through which the service sees every household device, each extending
// the one before: BaseComponent < Device < Meter < Controller < CarCharger <
// LoadBalancingCapableCarCharger. RoomThermostat, WaterBoiler and BinarySwitch carry exactly the
// Controller operations.
//
//   std::shared_ptr<Controller> c = devices.GetControllerByID(id);
//   if (c && c->CanBeScaledDown() && !manager.ShouldBackoff(*c, CommandKind::kLowering))
//     manager.ScaleDownController(*c);
//   if (auto charger = std::dynamic_pointer_cast<CarCharger>(device)) ...
//
// The operations whose names begin with a lower-case letter are internal to the devices
// subsystem: the store, the report routes, the watcher and the device manager call them (record
// a reading, count a time-out, build a command, compare and carry over state); every other
// subsystem calls only the capitalised ones.
//
// Ownership: device objects are shared by reference (std::shared_ptr) between the store, its
// lists and every component that looked one up; an object stays valid for whoever holds it after
// the store replaced its list. Its state records are shared with the objects that replaced it.
//
// Thread safety: component records never change after construction and are read without locks;
// state getters and record operations take the state record's own lock, one record at a time, so
// every operation but the four Device operations may be called from any thread. isEqual,
// inheritState and initializeState run on the store's refresh path, before a new object is
// handed to anyone. Until its state is initialised or inherited, an object reads as empty state
// (zeros, zero times, the empty StateValue) and ignores readings.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ampwise/series/series.h"
#include "base/time.h"
#include "brackenfold/adapter/service/numericmeter.h"
#include "internal/devicemanager/components.h"
#include "internal/devicemanager/state.h"

namespace loadwarden::devicemanager {

class BaseComponent {
 public:
  virtual ~BaseComponent() = default;

  virtual const std::string& Adapter() const = 0;
  virtual const std::vector<std::string>& Addresses() const = 0;
  virtual const DeviceCategory& Category() const = 0;
  virtual std::int64_t ID() const = 0;
  virtual const std::vector<std::int64_t>& IDs() const = 0;
  virtual base::Time LastManualControl() const = 0;
  virtual bool MatchesID(std::int64_t id) const = 0;
  virtual bool MatchesTopic(std::string_view topic) const = 0;
  virtual const std::string& Name() const = 0;
  virtual void SetLastManualControl(base::Time t) = 0;
  virtual DeviceType Type() const = 0;
};

class Device : public BaseComponent {
 public:
  // Takes over the old object's state records when it is of exactly the same kind.
  virtual void inheritState(const Device& old) = 0;
  virtual void initializeState(const stateInitializationContext& context) = 0;
  // Same kind and equal component records; state records never take part.
  virtual bool isEqual(const Device& other) const = 0;
  // Every state record of the kind is present.
  virtual bool isStateInitialized() const = 0;
};

class Meter : public Device {
 public:
  // Metering capability.
  virtual const std::string& MeterAddress() const = 0;
  virtual std::int64_t MeterID() const = 0;
  virtual const brackenfold::adapter::service::numericmeter::Values&
  SupportedAmperageMeasurementPhases() const = 0;
  virtual bool SupportsAmperageMeasurement() const = 0;
  virtual bool SupportsEnergyMeasurement() const = 0;
  virtual bool SupportsPowerMeasurement() const = 0;
  virtual std::optional<commandContext> requestAmperageReport() const = 0;
  virtual std::optional<commandContext> requestEnergyReport() const = 0;
  virtual std::optional<commandContext> requestPowerReport() const = 0;

  // Meter state: W, kWh and A; phases "i1", "i2", "i3".
  virtual double Current(std::string_view phase) const = 0;
  virtual base::Time CurrentAt(std::string_view phase) const = 0;
  virtual ampwise::series::Series CurrentSeries(std::string_view phase) const = 0;
  virtual base::Time CurrentTimeoutAt(std::string_view phase) const = 0;
  virtual int CurrentTimeouts() const = 0;
  virtual double Energy() const = 0;
  virtual base::Time EnergyAt() const = 0;
  virtual ampwise::series::Series EnergySeries() const = 0;
  virtual base::Time EnergyTimeoutAt() const = 0;
  virtual int EnergyTimeouts() const = 0;
  virtual double MaximumCurrent() const = 0;
  virtual double MaximumPower() const = 0;
  virtual base::Time MaximumPowerRefreshedAt() const = 0;
  virtual std::map<std::string, double> PhasesCurrent() const = 0;
  virtual double Power() const = 0;
  virtual base::Time PowerAt() const = 0;
  virtual ampwise::series::Series PowerSeries() const = 0;
  virtual base::Time PowerTimeoutAt() const = 0;
  virtual int PowerTimeouts() const = 0;
  virtual void recordCurrent(double value, base::Time t, base::Duration retention,
                             std::string_view phase) = 0;
  virtual void recordCurrentTimeout() = 0;
  virtual void recordEnergy(double value, base::Time t, base::Duration retention) = 0;
  virtual void recordEnergyTimeout() = 0;
  virtual void recordMaximumPower(double value) = 0;
  // The stored history and maximum, laid under the readings recorded since the meter was seeded
  // without them.
  virtual void seedHistory(const ampwise::series::Measurements& history,
                           const ampwise::series::Values& maxima, base::Duration retention) = 0;
  virtual void recordPower(double value, base::Time t, base::Duration retention) = 0;
  virtual void recordPowerTimeout() = 0;
};

class Controller : public Meter {
 public:
  virtual const std::string& ControllerAddress() const = 0;
  virtual std::int64_t ControllerID() const = 0;

  // Controller state.
  virtual base::Time ConsecutiveStateMismatchAt() const = 0;
  virtual int ConsecutiveStateMismatches() const = 0;
  virtual base::Time ControlTimeoutAt() const = 0;
  virtual int ControlTimeouts() const = 0;
  virtual base::Time LastStateChangeAt() const = 0;
  virtual StateValue State() const = 0;
  virtual base::Time StateAt() const = 0;
  virtual base::Time StateMismatchAt() const = 0;
  virtual base::Time StateTimeoutAt() const = 0;
  virtual int StateTimeouts() const = 0;
  virtual void clearControlTimeout() = 0;
  virtual void recordControlTimeout() = 0;
  virtual void recordState(const StateValue& value, base::Time t) = 0;
  virtual void recordStateMismatch(bool mismatch, base::Time t) = 0;
  virtual void recordStateTimeout() = 0;

  // What the kind makes of its state, and the commands it builds; none of them fails or sends.
  // CanBeReverted (v) is false when the device already is in v.
  virtual bool CanBeReverted(const StateValue& v) const = 0;
  virtual bool CanBeScaledDown() const = 0;
  virtual bool CanBeScaledUp() const = 0;
  virtual bool IsReverted(const StateValue& v) const = 0;
  virtual bool IsScaledDown() const = 0;
  virtual bool IsScaledUp() const = 0;
  virtual commandContext requestRevert(const StateValue& v) const = 0;
  virtual commandContext requestScaleDown() const = 0;
  virtual commandContext requestScaleUp() const = 0;
  virtual commandContext requestStateReport() const = 0;
};

class CarCharger : public Controller {
 public:
  virtual std::int64_t OfferedCurrent() const = 0;
  virtual base::Time OfferedCurrentAt() const = 0;
  virtual double SessionEnergy() const = 0;
  virtual base::Time SessionEnergyAt() const = 0;
  virtual base::Time SessionFinishedAt() const = 0;
  virtual base::Time SessionFinishedAtRecordedAt() const = 0;
  virtual base::Time SessionStartedAt() const = 0;
  virtual base::Time SessionStartedAtRecordedAt() const = 0;
  virtual void recordOfferedCurrent(std::int64_t current, base::Time t) = 0;
  virtual void recordSessionEnergy(double energy, base::Time t) = 0;
  virtual void recordSessionFinishedAt(base::Time finishedAt, base::Time recordedAt) = 0;
  virtual void recordSessionStartedAt(base::Time startedAt, base::Time recordedAt) = 0;
};

class LoadBalancingCapableCarCharger : public CarCharger {
 public:
  // From the inventory's "chargepoint" service.
  virtual const devicemanager::GridType& GridType() const = 0;
  virtual std::int64_t Phases() const = 0;
  virtual std::int64_t SupportedMaxCurrent() const = 0;
  virtual const std::vector<devicemanager::PhaseMode>& SupportedPhaseModes() const = 0;
  virtual bool SupportsAdjustingPhaseMode() const = 0;

  // Charger state, A.
  virtual std::int64_t CableCurrent() const = 0;  // 0 when none was reported
  virtual base::Time CableCurrentAt() const = 0;
  virtual bool HasCableCurrent() const = 0;
  virtual std::int64_t MaxCurrent() const = 0;
  virtual base::Time MaxCurrentAt() const = 0;
  virtual devicemanager::PhaseMode PhaseMode() const = 0;
  virtual base::Time PhaseModeAt() const = 0;
  virtual void recordCableCurrent(std::optional<std::int64_t> current, base::Time t) = 0;
  virtual void recordMaxCurrent(std::int64_t current, base::Time t) = 0;
  virtual void recordPhaseMode(const devicemanager::PhaseMode& mode, base::Time t) = 0;

  // The offered current in A, and the phase mode; each confirmed by the charger's next report of
  // it, whatever value that carries.
  virtual commandContext requestLoadBalancing(std::int64_t current) const = 0;
  virtual commandContext requestPhaseMode(const devicemanager::PhaseMode& mode) const = 0;
};

class RoomThermostat : public Controller {};
class WaterBoiler : public Controller {};
class BinarySwitch : public Controller {};

}  // namespace loadwarden::devicemanager
