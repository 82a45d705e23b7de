/*
 * Builds the device objects behind the six factory functions at the bottom, as a ladder of class
 * templates over the interface each kind implements. Records made from the inventory device are
 * held by value, live state records by shared pointer, and those pointers stay null until
 * initializeState seeds them or inheritState takes them from an older object of the same class.
 * While a pointer is null, readings for it are dropped and getters answer from a shared empty
 * record. Predicates compare the current state with a target, and the request methods only build a
 * command together with the filter for the events that confirm it; sending it is left to the
 * caller.
 */
#include "internal/devicemanager/kinds.h"

#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "internal/devicemanager/events.h"

namespace loadwarden::devicemanager {

namespace {

namespace event = brackenfold::event;
namespace prime = brackenfold::prime;
using ampwise::series::Series;

// Compared as exact strings with the state a charger reports. "charging" alone counts as scaled
// up, and "ready_to_charge" alone allows a start, so a charger in "finished" can be neither
// started nor stopped.
const std::string kCharging = "charging";
const std::string kReadyToCharge = "ready_to_charge";

// The record, or an empty one that no one writes while the device has none.
template <typename R>
const R& OrEmpty(const std::shared_ptr<R>& record) {
  // One object per record type, built on first use and shared by all devices without that record.
  // C++ runs this initialisation once even when several threads arrive together.
  static const R empty = [] {
    // The choice is made per type at compile time and the other branch is not instantiated, so a
    // record that can't be built without a clock still compiles.
    if constexpr (std::is_constructible_v<R, const base::Clock&>) {
      // check-time: the empty record is only read, so its clock is never asked
      return R(base::SystemClock::Instance());
    } else {
      return R{};
    }
  }();
  // The reference does not keep the record alive. Callers read one value from it at once and must
  // not store it beyond the life of the device's pointer.
  return record ? *record : empty;
}

// A charger's "state_update" that says it is not charging, whatever it says instead.
event::Filter waitForTurnOff(std::int64_t chargerID) {
  // Stopping has no single resulting state, so the filter excludes one state instead of naming
  // one. For charger 7, "finished", "ready_to_charge" and an empty state all confirm the stop,
  // while "charging", or any state of charger 8, does not. The ID is captured by value because the
  // filter is used after this call has returned.
  return event::And({event::WaitForDomain(kEventDomain), event::WaitForClass(kStateUpdateClass),
                     [chargerID](const event::Event& e) {
                       // An event can have the right domain and class and still carry no such
                       // payload; the null check makes that a plain mismatch instead of a null
                       // dereference.
                       auto p = e.PayloadAs<StateUpdateEvent>();
                       return p != nullptr && p->DeviceID == chargerID &&
                              p->StateValue.State != kCharging;
                     }});
}

// Identity, metering and the meter state: what every kind has. Each layer below adds its records
// and chains the four hooks through which the Device operations compare, carry over, test and
// seed them; isEqual and inheritState first make sure that both objects are of exactly one kind,
// so a layer may cast the other object to itself.
template <class I>
class meterBase : public I {
 public:
  const std::string& Adapter() const override { return identity_.Adapter(); }
  const std::vector<std::string>& Addresses() const override { return identity_.Addresses(); }
  const DeviceCategory& Category() const override { return identity_.Category(); }
  std::int64_t ID() const override { return identity_.ID(); }
  const std::vector<std::int64_t>& IDs() const override { return identity_.IDs(); }
  base::Time LastManualControl() const override { return identity_.LastManualControl(); }
  bool MatchesID(std::int64_t id) const override { return identity_.MatchesID(id); }
  bool MatchesTopic(std::string_view topic) const override { return identity_.MatchesTopic(topic); }
  const std::string& Name() const override { return identity_.Name(); }
  // The time is kept in this object's identity record, not in a shared state record, so
  // inheritState does not carry it over to a newer object.
  void SetLastManualControl(base::Time t) override { identity_.SetLastManualControl(t); }
  DeviceType Type() const override { return identity_.Type(); }

  // A mismatch is silent: nothing is taken over and the object keeps the records it had. A plain
  // charger replaced by a load-balancing-capable one therefore starts without state and has to be
  // seeded.
  void inheritState(const Device& old) override {
    if (typeid(*this) == typeid(old)) adoptStates(old);
  }
  void initializeState(const stateInitializationContext& context) override { seedStates(context); }
  bool isEqual(const Device& other) const override {
    // The type test must stay on the left. sameRecords casts without checking, and && keeps it
    // from running on an object of another class.
    return typeid(*this) == typeid(other) && sameRecords(other);
  }
  bool isStateInitialized() const override { return statesPresent(); }

  const std::string& MeterAddress() const override { return metering_.MeterAddress(); }
  std::int64_t MeterID() const override { return metering_.MeterID(); }
  const brackenfold::adapter::service::numericmeter::Values& SupportedAmperageMeasurementPhases()
      const override {
    return metering_.SupportedAmperageMeasurementPhases();
  }
  bool SupportsAmperageMeasurement() const override {
    return metering_.SupportsAmperageMeasurement();
  }
  bool SupportsEnergyMeasurement() const override { return metering_.SupportsEnergyMeasurement(); }
  bool SupportsPowerMeasurement() const override { return metering_.SupportsPowerMeasurement(); }
  std::optional<commandContext> requestAmperageReport() const override {
    return metering_.requestAmperageReport();
  }
  std::optional<commandContext> requestEnergyReport() const override {
    return metering_.requestEnergyReport();
  }
  std::optional<commandContext> requestPowerReport() const override {
    return metering_.requestPowerReport();
  }

  // The readings from here on go through meter(), so before seeding they give the values of an
  // empty record, such as a power of 0, instead of failing.
  double Current(std::string_view phase) const override { return meter().Current(phase); }
  base::Time CurrentAt(std::string_view phase) const override { return meter().CurrentAt(phase); }
  Series CurrentSeries(std::string_view phase) const override {
    return meter().CurrentSeries(phase);
  }
  base::Time CurrentTimeoutAt(std::string_view phase) const override {
    return meter().CurrentTimeoutAt(phase);
  }
  int CurrentTimeouts() const override { return meter().CurrentTimeouts(); }
  double Energy() const override { return meter().Energy(); }
  base::Time EnergyAt() const override { return meter().EnergyAt(); }
  Series EnergySeries() const override { return meter().EnergySeries(); }
  base::Time EnergyTimeoutAt() const override { return meter().EnergyTimeoutAt(); }
  int EnergyTimeouts() const override { return meter().EnergyTimeouts(); }
  double MaximumCurrent() const override { return meter().MaximumCurrent(); }
  double MaximumPower() const override { return meter().MaximumPower(); }
  base::Time MaximumPowerRefreshedAt() const override { return meter().MaximumPowerRefreshedAt(); }
  std::map<std::string, double> PhasesCurrent() const override { return meter().PhasesCurrent(); }
  double Power() const override { return meter().Power(); }
  base::Time PowerAt() const override { return meter().PowerAt(); }
  Series PowerSeries() const override { return meter().PowerSeries(); }
  base::Time PowerTimeoutAt() const override { return meter().PowerTimeoutAt(); }
  int PowerTimeouts() const override { return meter().PowerTimeouts(); }
  // A reading that arrives before the state is seeded is dropped, here and in the other record
  // methods. It can't go to the empty record, which every unseeded device shares.
  void recordCurrent(double value, base::Time t, base::Duration retention,
                     std::string_view phase) override {
    if (meter_) meter_->recordCurrent(value, t, retention, phase);
  }
  void recordCurrentTimeout() override {
    if (meter_) meter_->recordCurrentTimeout();
  }
  void recordEnergy(double value, base::Time t, base::Duration retention) override {
    if (meter_) meter_->recordEnergy(value, t, retention);
  }
  void recordEnergyTimeout() override {
    if (meter_) meter_->recordEnergyTimeout();
  }
  void recordMaximumPower(double value) override {
    if (meter_) meter_->recordMaximumPower(value);
  }
  // Has an effect only after seeding, so it belongs after initializeState or inheritState. The
  // history is looked up by the meter's ID, which differs from ID() when a thermostat is metered
  // by another device.
  void seedHistory(const ampwise::series::Measurements& history,
                   const ampwise::series::Values& maxima, base::Duration retention) override {
    if (meter_) meter_->seedHistory(metering_.MeterID(), history, maxima, retention);
  }
  void recordPower(double value, base::Time t, base::Duration retention) override {
    if (meter_) meter_->recordPower(value, t, retention);
  }
  void recordPowerTimeout() override {
    if (meter_) meter_->recordPowerTimeout();
  }

 protected:
  // Identity comes from `device` and the additional devices, metering from `meterDevice` alone;
  // the two may be the same object. meter_ starts out null.
  meterBase(DeviceType type, DeviceCategory category, const prime::Device& device,
            const std::vector<const prime::Device*>& additional, const prime::Device& meterDevice)
      : identity_(newBaseComponent(type, std::move(category), device, additional)),
        metering_(newMeterComponent(meterDevice)) {}

  // The cast relies on isEqual having compared the exact classes first. State records take no
  // part, so two objects with different readings can still be equal. Overrides must call their
  // base, or the records of the layers above drop out of the comparison.
  virtual bool sameRecords(const Device& other) const {
    const auto& o = static_cast<const meterBase&>(other);
    return identity_.isEqual(o.identity_) && metering_ == o.metering_;
  }
  // Copies the pointer, not the record, so from here on a reading through either object shows in
  // both. If the old object has no record, this one ends up without one too.
  virtual void adoptStates(const Device& old) {
    meter_ = static_cast<const meterBase&>(old).meter_;
  }
  // Each override adds its own record to this test, so a device counts as initialised only when
  // the records of all its layers exist.
  virtual bool statesPresent() const { return meter_ != nullptr; }
  // Puts a new record in place instead of resetting the present one, so an object that shared the
  // old record keeps it and no longer sees this device's readings.
  virtual void seedStates(const stateInitializationContext& context) {
    meter_ = newMeterState(metering_.meterID, context);
  }

 private:
  const meterState& meter() const { return OrEmpty(meter_); }

  // Not const, unlike the other component records, because SetLastManualControl writes to it.
  baseComponent identity_;
  const meterComponent metering_;
  // Null until seeded or inherited, and possibly shared with the object this one replaced. Reads
  // go through meter(), writes test the pointer first.
  std::shared_ptr<meterState> meter_;
};

// The controlled service and the controller state, seeded from the kind's own state report in
// the inventory.
template <class I>
class controllerBase : public meterBase<I> {
 public:
  const std::string& ControllerAddress() const override { return control_.ControllerAddress(); }
  std::int64_t ControllerID() const override { return control_.ControllerID(); }

  base::Time ConsecutiveStateMismatchAt() const override {
    return controller().ConsecutiveStateMismatchAt();
  }
  int ConsecutiveStateMismatches() const override {
    return controller().ConsecutiveStateMismatches();
  }
  base::Time ControlTimeoutAt() const override { return controller().ControlTimeoutAt(); }
  int ControlTimeouts() const override { return controller().ControlTimeouts(); }
  base::Time LastStateChangeAt() const override { return controller().LastStateChangeAt(); }
  StateValue State() const override { return controller().State(); }
  base::Time StateAt() const override { return controller().StateAt(); }
  base::Time StateMismatchAt() const override { return controller().StateMismatchAt(); }
  base::Time StateTimeoutAt() const override { return controller().StateTimeoutAt(); }
  int StateTimeouts() const override { return controller().StateTimeouts(); }
  void clearControlTimeout() override {
    if (controller_) controller_->clearControlTimeout();
  }
  void recordControlTimeout() override {
    if (controller_) controller_->recordControlTimeout();
  }
  // Like the meter readings, a state report is dropped while there is no controller record, so the
  // predicates keep seeing the empty state until the device is seeded.
  void recordState(const StateValue& value, base::Time t) override {
    if (controller_) controller_->recordState(value, t);
  }
  void recordStateMismatch(bool mismatch, base::Time t) override {
    if (controller_) controller_->recordStateMismatch(mismatch, t);
  }
  void recordStateTimeout() override {
    if (controller_) controller_->recordStateTimeout();
  }

 protected:
  // `device` is the one that is controlled, and `meterDevice` is only handed on to the metering
  // layer. The controller record is made from service_, not from the parameter, which has been
  // moved from by then.
  controllerBase(DeviceType type, DeviceCategory category, const prime::Device& device,
                 const std::vector<const prime::Device*>& additional,
                 const prime::Device& meterDevice, std::string service)
      : meterBase<I>(type, std::move(category), device, additional, meterDevice),
        service_(std::move(service)),
        control_(newControllerComponent(device, service_)) {}

  // The kind's state value and its time from the inventory's state of this device (null when the
  // inventory has none): the zero value and the zero time when the report is missing.
  virtual std::pair<StateValue, base::Time> inventoryState(const prime::StateDevice* d) const = 0;

  // A command to the controlled service, without properties or tags.
  commandContext command(std::string type, std::string valueType, trelkit::AnyValue value,
                         event::Filter waitFor) const {
    // The topic comes from the address of the controlled service and the message repeats the
    // service's name. Scaling up switch 10 gives type "cmd.binary.set", service "out_bin_switch",
    // value type "bool" and value true. service_ is copied, as later commands need it again.
    return {commandTopic(control_.controllerAddress),
            trelkit::NewMessage(std::move(type), service_, std::move(valueType), std::move(value)),
            std::move(waitFor)};
  }
  const std::string& service() const { return service_; }

  bool sameRecords(const Device& other) const override {
    return meterBase<I>::sameRecords(other) &&
           control_ == static_cast<const controllerBase&>(other).control_;
  }
  // The base goes first in each of these chains, and each layer copies only its own pointer. A new
  // layer with a state record has to extend adoptStates, statesPresent and seedStates alike.
  void adoptStates(const Device& old) override {
    meterBase<I>::adoptStates(old);
    controller_ = static_cast<const controllerBase&>(old).controller_;
  }
  bool statesPresent() const override {
    return meterBase<I>::statesPresent() && controller_ != nullptr;
  }
  void seedStates(const stateInitializationContext& context) override {
    meterBase<I>::seedStates(context);
    // Looks up the controlled device, not its meter. For thermostat 4 metered by device 40, the
    // mode is read from device 4 while the meter layer seeds itself with ID 40.
    auto device = prime::FindDevice(context.deviceStates, this->ID());
    // inventoryState is pure virtual in this class and implemented further down, so seeding has to
    // run on a finished object and can't move into this constructor.
    auto [value, at] = inventoryState(device.get());
    // A record is made even when the inventory has no report. It then holds the zero value and the
    // zero time, and the device still counts as initialised in this layer.
    controller_ = newControllerState(value, at, context.clock);
  }

 private:
  const controllerState& controller() const { return OrEmpty(controller_); }

  // Must stay declared before control_: members are initialised in declaration order, and control_
  // is built from this string.
  const std::string service_;
  const controllerComponent control_;
  std::shared_ptr<controllerState> controller_;
};

template <typename T>
std::pair<T, base::Time> Attribute(const prime::StateDevice* d, std::string_view service,
                                   std::string_view attribute) {
  // Value-initialised so that a missing report reads as an empty string or false, not as an
  // indeterminate bool.
  T value{};
  // Null means that the inventory holds no state for this device; the zero time tells the caller
  // that the value was never reported.
  if (d == nullptr) return {value, base::Time()};
  // The value comes back through the last argument and its time as the result, so both belong to
  // the same report.
  base::Time at = d->GetAttributeObjectValue(service, attribute, {}, value);
  return {std::move(value), at};
}

// What both car charger kinds share: the "chargepoint" service, the session state, and control by
// starting and stopping the charge.
template <class I>
class carChargerBase : public controllerBase<I> {
 public:
  std::int64_t OfferedCurrent() const override { return charger().OfferedCurrent(); }
  base::Time OfferedCurrentAt() const override { return charger().OfferedCurrentAt(); }
  double SessionEnergy() const override { return charger().SessionEnergy(); }
  base::Time SessionEnergyAt() const override { return charger().SessionEnergyAt(); }
  base::Time SessionFinishedAt() const override { return charger().SessionFinishedAt(); }
  base::Time SessionFinishedAtRecordedAt() const override {
    return charger().SessionFinishedAtRecordedAt();
  }
  base::Time SessionStartedAt() const override { return charger().SessionStartedAt(); }
  base::Time SessionStartedAtRecordedAt() const override {
    return charger().SessionStartedAtRecordedAt();
  }
  void recordOfferedCurrent(std::int64_t current, base::Time t) override {
    if (charger_) charger_->recordOfferedCurrent(current, t);
  }
  void recordSessionEnergy(double energy, base::Time t) override {
    if (charger_) charger_->recordSessionEnergy(energy, t);
  }
  void recordSessionFinishedAt(base::Time finishedAt, base::Time recordedAt) override {
    if (charger_) charger_->recordSessionFinishedAt(finishedAt, recordedAt);
  }
  void recordSessionStartedAt(base::Time startedAt, base::Time recordedAt) override {
    if (charger_) charger_->recordSessionStartedAt(startedAt, recordedAt);
  }

  // Each predicate reads the state once, except CanBeReverted, which may see a report land in
  // between.
  bool CanBeReverted(const StateValue& v) const override {
    // Only "charging or not" is compared, so a target of "ready_to_charge" is already met by a
    // charger in "finished" and there is nothing to revert.
    if (IsReverted(v)) return false;
    const std::string s = this->State().State;
    // Going back to charging needs "ready_to_charge", going back to anything else needs a running
    // charge. Since this tests the second reading by itself, a report landing in between gives no
    // false yes: with target "charging", a change from "ready_to_charge" to "charging" ends in
    // false.
    return v.State == kCharging ? s == kReadyToCharge : s == kCharging;
  }
  bool CanBeScaledDown() const override { return this->State().State == kCharging; }
  // Not the opposite of CanBeScaledDown: in "finished", "error" or an empty state both are false.
  bool CanBeScaledUp() const override { return this->State().State == kReadyToCharge; }
  bool IsReverted(const StateValue& v) const override {
    return (v.State == kCharging) == (this->State().State == kCharging);
  }
  // Covers every state but "charging", the empty one included, so a charger without a state record
  // reads as scaled down.
  bool IsScaledDown() const override { return this->State().State != kCharging; }
  bool IsScaledUp() const override { return this->State().State == kCharging; }
  commandContext requestRevert(const StateValue& v) const override {
    // Restores only whether the charger was charging. A target of "finished" sends the same stop
    // command as "ready_to_charge".
    return v.State == kCharging ? requestScaleUp() : requestScaleDown();
  }
  commandContext requestScaleDown() const override {
    return this->command("cmd.charge.stop", "null", {}, waitForTurnOff(this->ID()));
  }
  commandContext requestScaleUp() const override {
    // Stricter than the stop filter, as the whole state value has to match: an update with state
    // "charging" that also carries a mode does not confirm the start.
    return this->command("cmd.charge.start", "null", {},
                         WaitForStateValue(this->ControllerID(), NewStateValue(kCharging)));
  }
  commandContext requestStateReport() const override {
    // Any state update of this device confirms, whatever its value, because the caller asks for a
    // fresh report and not for a change.
    return this->command("cmd.state.get_report", "null", {},
                         WaitForDeviceStateUpdate(this->ControllerID()));
  }

 protected:
  // A charger meters itself, so the same inventory device serves as identity, controlled device
  // and meter, and there are no additional devices.
  explicit carChargerBase(const prime::Device& device)
      : controllerBase<I>(DeviceTypeCarCharger, DeviceCategoryCarCharging, device, {}, device,
                          "chargepoint") {}

  std::pair<StateValue, base::Time> inventoryState(const prime::StateDevice* d) const override {
    auto [state, at] = Attribute<std::string>(d, this->service(), "evt.state.report");
    return {NewStateValue(std::move(state)), at};
  }
  void adoptStates(const Device& old) override {
    controllerBase<I>::adoptStates(old);
    charger_ = static_cast<const carChargerBase&>(old).charger_;
  }
  bool statesPresent() const override {
    return controllerBase<I>::statesPresent() && charger_ != nullptr;
  }
  void seedStates(const stateInitializationContext& context) override {
    controllerBase<I>::seedStates(context);
    // Seeded by the charger's own ID after the meter and controller records, from the same
    // context, so all layers start from one inventory snapshot.
    charger_ = newCarChargerState(this->ID(), context);
  }

 private:
  const carChargerState& charger() const { return OrEmpty(charger_); }

  std::shared_ptr<carChargerState> charger_;
};

// The only kind without a controller layer: it can be read but offers no commands. The type is a
// parameter because main and potential main meters share this class.
class meter final : public meterBase<Meter> {
 public:
  meter(const prime::Device& device, DeviceType type)
      : meterBase(type, DeviceCategoryMetering, device, {}, device) {}
};

class carCharger final : public carChargerBase<CarCharger> {
 public:
  explicit carCharger(const prime::Device& device) : carChargerBase(device) {}
};

class loadBalancingCapableCarCharger final : public carChargerBase<LoadBalancingCapableCarCharger> {
 public:
  // The capability record is read from the same inventory device, next to the records the base
  // builds from it.
  explicit loadBalancingCapableCarCharger(const prime::Device& device)
      : carChargerBase(device), capability_(newLoadBalancingCapableCarChargerComponent(device)) {}

  // The return type is qualified because inside this class the plain name GridType means this
  // method; PhaseMode below needs the same.
  const devicemanager::GridType& GridType() const override { return capability_.GridType(); }
  std::int64_t Phases() const override { return capability_.Phases(); }
  std::int64_t SupportedMaxCurrent() const override { return capability_.SupportedMaxCurrent(); }
  const std::vector<devicemanager::PhaseMode>& SupportedPhaseModes() const override {
    return capability_.SupportedPhaseModes();
  }
  bool SupportsAdjustingPhaseMode() const override {
    return capability_.SupportsAdjustingPhaseMode();
  }

  std::int64_t CableCurrent() const override { return balancing().CableCurrent(); }
  base::Time CableCurrentAt() const override { return balancing().CableCurrentAt(); }
  bool HasCableCurrent() const override { return balancing().HasCableCurrent(); }
  std::int64_t MaxCurrent() const override { return balancing().MaxCurrent(); }
  base::Time MaxCurrentAt() const override { return balancing().MaxCurrentAt(); }
  devicemanager::PhaseMode PhaseMode() const override { return balancing().PhaseMode(); }
  base::Time PhaseModeAt() const override { return balancing().PhaseModeAt(); }
  // An absent current is passed on to the record as such; only a missing record makes this call do
  // nothing.
  void recordCableCurrent(std::optional<std::int64_t> current, base::Time t) override {
    if (balancing_) balancing_->recordCableCurrent(current, t);
  }
  void recordMaxCurrent(std::int64_t current, base::Time t) override {
    if (balancing_) balancing_->recordMaxCurrent(current, t);
  }
  void recordPhaseMode(const devicemanager::PhaseMode& mode, base::Time t) override {
    if (balancing_) balancing_->recordPhaseMode(mode, t);
  }

  // Any offered-current update of this charger confirms, not just one with the requested value:
  // after a request for 13, an update to 6 is accepted as well.
  commandContext requestLoadBalancing(std::int64_t current) const override {
    return command("cmd.current_session.set_current", "int", current,
                   WaitForOfferedCurrentUpdate(ID()));
  }
  // Confirmed by any phase mode update of this charger, so the caller has to read PhaseMode() to
  // learn which mode is in force.
  commandContext requestPhaseMode(const devicemanager::PhaseMode& mode) const override {
    return command("cmd.phase_mode.set", "string", mode.String(), WaitForPhaseModeUpdate(ID()));
  }

 private:
  // Private here, yet still reached through the virtual calls in the bases. A changed capability
  // makes two objects unequal but does not stop the newer one from inheriting state.
  bool sameRecords(const Device& other) const override {
    return carChargerBase::sameRecords(other) &&
           capability_ == static_cast<const loadBalancingCapableCarCharger&>(other).capability_;
  }
  void adoptStates(const Device& old) override {
    carChargerBase::adoptStates(old);
    balancing_ = static_cast<const loadBalancingCapableCarCharger&>(old).balancing_;
  }
  bool statesPresent() const override {
    return carChargerBase::statesPresent() && balancing_ != nullptr;
  }
  void seedStates(const stateInitializationContext& context) override {
    carChargerBase::seedStates(context);
    balancing_ = newLoadBalancingCapableCarChargerState(ID(), context);
  }
  const loadBalancingCapableCarChargerState& balancing() const { return OrEmpty(balancing_); }

  const loadBalancingCapableCarChargerComponent capability_;
  std::shared_ptr<loadBalancingCapableCarChargerState> balancing_;
};

// Room thermostats and water boilers: controlled by setting the mode of their up and down pair.
template <class I>
class modeControllerBase : public controllerBase<I> {
 public:
  // The exact opposite of IsReverted, without the extra condition chargers have: a mode can be set
  // from any other mode.
  bool CanBeReverted(const StateValue& v) const override { return mode() != v.Mode; }
  // Up and down are not opposites here. With modes "heat" and "off", a thermostat in "eco" is
  // neither scaled up nor scaled down and can be moved either way.
  bool CanBeScaledDown() const override { return mode() != modes_.downMode; }
  bool CanBeScaledUp() const override { return mode() != modes_.upMode; }
  bool IsReverted(const StateValue& v) const override { return mode() == v.Mode; }
  bool IsScaledDown() const override { return mode() == modes_.downMode; }
  bool IsScaledUp() const override { return mode() == modes_.upMode; }
  // Sends the target's mode as it is, so "eco" is restored exactly and not mapped to the up or
  // down mode.
  commandContext requestRevert(const StateValue& v) const override { return setMode(v.Mode); }
  commandContext requestScaleDown() const override { return setMode(modes_.downMode); }
  commandContext requestScaleUp() const override { return setMode(modes_.upMode); }
  commandContext requestStateReport() const override {
    return this->command("cmd.mode.get_report", "null", {},
                         WaitForDeviceStateUpdate(this->ControllerID()));
  }

 protected:
  modeControllerBase(DeviceType type, DeviceCategory category, const prime::Device& device,
                     const std::vector<const prime::Device*>& additional,
                     const prime::Device& meterDevice, std::string service, std::string upMode,
                     std::string downMode)
      : controllerBase<I>(type, std::move(category), device, additional, meterDevice,
                          std::move(service)),
        modes_(newControllerModeComponent(std::move(upMode), std::move(downMode))) {}

  std::pair<StateValue, base::Time> inventoryState(const prime::StateDevice* d) const override {
    auto [mode, at] = Attribute<std::string>(d, this->service(), "evt.mode.report");
    return {NewModeStateValue(std::move(mode)), at};
  }
  // The mode pair is part of equality, so a change from "off" to "eco" as down mode makes the
  // objects differ, though the state can still be inherited.
  bool sameRecords(const Device& other) const override {
    return controllerBase<I>::sameRecords(other) &&
           modes_ == static_cast<const modeControllerBase&>(other).modes_;
  }

 private:
  // Returns a copy on purpose: State() gives a temporary, and a reference into it would dangle.
  std::string mode() const { return this->State().Mode; }
  // The same mode is sent and waited for. The wait compares whole state values, so a plain state
  // "heat" does not confirm a mode "heat".
  commandContext setMode(const std::string& m) const {
    return this->command("cmd.mode.set", "string", m,
                         WaitForStateValue(this->ControllerID(), NewModeStateValue(m)));
  }

  const controllerModeComponent modes_;
};

class roomThermostat final : public modeControllerBase<RoomThermostat> {
 public:
  // The meter is also passed as an additional device, which makes this object answer for it:
  // thermostat 4 with meter 40 matches ID 40 and the meter's topics.
  roomThermostat(const prime::Device& device, const prime::Device& meterDevice, std::string upMode,
                 std::string downMode)
      : modeControllerBase(DeviceTypeRoomThermostat, DeviceCategoryHeating, device, {&meterDevice},
                           meterDevice, "thermostat", std::move(upMode), std::move(downMode)) {}
};

class waterBoiler final : public modeControllerBase<WaterBoiler> {
 public:
  // The boiler meters itself, so there is no second device to fold in.
  waterBoiler(const prime::Device& device, std::string upMode, std::string downMode)
      : modeControllerBase(DeviceTypeWaterBoiler, DeviceCategoryWaterHeating, device, {}, device,
                           "water_heater", std::move(upMode), std::move(downMode)) {}
};

class binarySwitch final : public controllerBase<BinarySwitch> {
 public:
  // The category is fixed here from the inventory type. A later change of that type shows up as a
  // new object that is unequal to the old one but can inherit its state.
  explicit binarySwitch(const prime::Device& device)
      : controllerBase(
            DeviceTypeBinarySwitch,
            device.GetType() == "boiler" ? DeviceCategoryWaterHeating : DeviceCategoryOther, device,
            {}, device, "out_bin_switch") {}

  // Only the Binary field of the target counts. A target made from a mode has Binary false, so
  // reverting to it switches off.
  bool CanBeReverted(const StateValue& v) const override { return on() != v.Binary; }
  bool CanBeScaledDown() const override { return on(); }
  bool CanBeScaledUp() const override { return !on(); }
  bool IsReverted(const StateValue& v) const override { return on() == v.Binary; }
  bool IsScaledDown() const override { return !on(); }
  bool IsScaledUp() const override { return on(); }
  commandContext requestRevert(const StateValue& v) const override { return set(v.Binary); }
  commandContext requestScaleDown() const override { return set(false); }
  commandContext requestScaleUp() const override { return set(true); }
  commandContext requestStateReport() const override {
    return command("cmd.binary.get_report", "null", {}, WaitForDeviceStateUpdate(ControllerID()));
  }

 private:
  std::pair<StateValue, base::Time> inventoryState(const prime::StateDevice* d) const override {
    // Here `on` is the reported value and hides the method on(); a missing report gives false with
    // the zero time.
    auto [on, at] = Attribute<bool>(d, service(), "evt.binary.report");
    return {NewBinaryStateValue(on), at};
  }
  // False while there is no controller record, so an unseeded switch reads as scaled down.
  bool on() const { return State().Binary; }
  commandContext set(bool on) const {
    return command("cmd.binary.set", "bool", on,
                   WaitForStateValue(ControllerID(), NewBinaryStateValue(on)));
  }
};

}  // namespace

// Returned as a plain Device, as from the other factories; callers reach the kind's own methods by
// a dynamic cast to its interface.
std::shared_ptr<Device> newMeter(const prime::Device& device, DeviceType type) {
  return std::make_shared<meter>(device, type);
}

std::shared_ptr<Device> newCarCharger(const prime::Device& device) {
  return std::make_shared<carCharger>(device);
}

// Accepts the same inventory device as newCarCharger. The two classes differ for typeid, so
// objects from these two factories are never equal and never inherit from each other.
std::shared_ptr<Device> newLoadBalancingCapableCarCharger(const prime::Device& device) {
  return std::make_shared<loadBalancingCapableCarCharger>(device);
}

std::shared_ptr<Device> newRoomThermostat(const prime::Device& device,
                                          const prime::Device& meterDevice, std::string upMode,
                                          std::string downMode) {
  return std::make_shared<roomThermostat>(device, meterDevice, std::move(upMode),
                                          std::move(downMode));
}

std::shared_ptr<Device> newWaterBoiler(const prime::Device& device, std::string upMode,
                                       std::string downMode) {
  return std::make_shared<waterBoiler>(device, std::move(upMode), std::move(downMode));
}

std::shared_ptr<Device> newBinarySwitch(const prime::Device& device) {
  return std::make_shared<binarySwitch>(device);
}

}  // namespace loadwarden::devicemanager
