/*
 * Stands in for the device store without any inventory behind it. Lookups are answered from the
 * Devices a test has set, record methods write a line to the call log and then pass the reading on
 * to the real device object, and refresh methods note the request and return a result chosen by
 * the test. The mutex covers the double's own fields; it is released before a lookup runs or a
 * device is changed.
 */
#include "internal/devicemanager/testing/fake_store.h"

#include <fmt/format.h>

#include <ostream>
#include <utility>

#include "base/json.h"

namespace loadwarden::devicemanager::testing {

namespace {

std::string Text(double v) { return base::json::FormatNumber(v); }

// Writes the values as "name=value" pairs with a space between, for example "i1=6.5 i2=7.25". The
// map is sorted by name, so the text does not depend on the order in which the test filled it, and
// an empty map gives an empty text.
std::string Text(const std::map<std::string, double>& values) {
  std::string out;
  for (const auto& [name, v] : values)
    out += fmt::format("{}{}={}", out.empty() ? "" : " ", name, Text(v));
  return out;
}

std::string Text(base::Time t) { return t.FormatRFC3339Nano(); }

}  // namespace

void FakeStore::SetDevices(Devices devices) {
  std::lock_guard l(mu_);
  devices_ = std::move(devices);
}

void FakeStore::SetReady(bool ready) {
  std::lock_guard l(mu_);
  ready_ = ready;
}

// The result stays in place and is returned by every later refresh until another is set.
void FakeStore::SetRefreshDevicesResult(base::Result<void> r) {
  std::lock_guard l(mu_);
  refreshDevicesResult_ = std::move(r);
}

void FakeStore::SetRefreshMaximumPowerValuesResult(base::Result<void> r) {
  std::lock_guard l(mu_);
  refreshMaximumPowerValuesResult_ = std::move(r);
}

std::vector<FakeStore::Call> FakeStore::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

// Clears the log of record calls alone; the refresh requests noted so far remain.
void FakeStore::ClearCalls() {
  std::lock_guard l(mu_);
  calls_.clear();
}

std::vector<bool> FakeStore::RefreshDevicesCalls() const {
  std::lock_guard l(mu_);
  return refreshDevicesCalls_;
}

int FakeStore::RefreshMaximumPowerValuesCalls() const {
  std::lock_guard l(mu_);
  return refreshMaximumPowerValuesCalls_;
}

// Hands out a copy, which the lookups below then search without the lock. A SetDevices in the
// meantime does not disturb a lookup under way, but two lookups in a row may be answered from
// different sets.
Devices FakeStore::devices() const {
  std::lock_guard l(mu_);
  return devices_;
}

// Takes the lock just for the append, and the record methods call it before they touch the device.
// A test polling Calls() from another thread can therefore see the entry a moment before the
// device holds the value.
void FakeStore::log(std::string op, std::int64_t deviceID, std::string value, base::Time t) {
  std::lock_guard l(mu_);
  calls_.push_back({std::move(op), deviceID, std::move(value), t});
}

std::shared_ptr<Controller> FakeStore::GetControllerByID(std::int64_t id) const {
  return devices().GetControllerByID(id);
}
std::shared_ptr<Controller> FakeStore::GetControllerByTopic(std::string_view topic) const {
  return devices().GetControllerByTopic(topic);
}
Controllers FakeStore::GetControllers(const DeviceCategories& categories) const {
  return devices().GetControllers(categories);
}
std::shared_ptr<Device> FakeStore::GetDeviceByID(std::int64_t id) const {
  return devices().GetByID(id);
}
std::shared_ptr<Device> FakeStore::GetDeviceByTopic(std::string_view topic) const {
  return devices().GetByTopic(topic);
}
Devices FakeStore::GetDevices() const { return devices(); }
std::shared_ptr<LoadBalancingCapableCarCharger> FakeStore::GetLoadBalancingCapableCarChargerByID(
    std::int64_t id) const {
  return devices().GetLoadBalancingCapableCarChargerByID(id);
}
std::shared_ptr<LoadBalancingCapableCarCharger> FakeStore::GetLoadBalancingCapableCarChargerByTopic(
    std::string_view topic) const {
  return devices().GetLoadBalancingCapableCarChargerByTopic(topic);
}
LoadBalancingCapableCarChargers FakeStore::GetLoadBalancingCapableCarChargers() const {
  return devices().GetLoadBalancingCapableCarChargers();
}
std::shared_ptr<Meter> FakeStore::GetMainMeter() const { return devices().GetMainMeter(); }
std::shared_ptr<Meter> FakeStore::GetMeterByID(std::int64_t id) const {
  return devices().GetMeterByID(id);
}
std::shared_ptr<Meter> FakeStore::GetMeterByTopic(std::string_view topic) const {
  return devices().GetMeterByTopic(topic);
}
Meters FakeStore::GetMeters() const { return devices().GetMeters(); }
Meters FakeStore::GetMetersByTopic(std::string_view topic) const {
  return devices().GetMetersByTopic(topic);
}
bool FakeStore::HasDeviceType(DeviceType type) const { return devices().HasDeviceType(type); }

// Readiness is whatever SetReady was given; setting devices or refreshing does not change it.
bool FakeStore::IsReady() const {
  std::lock_guard l(mu_);
  return ready_;
}

// The retention of a recorded reading in the double; series are not what its users look at.
constexpr base::Duration kRetention = std::chrono::hours(24);

void FakeStore::recordAmperage(Meter& meter, const std::map<std::string, double>& values,
                               base::Time t) {
  // The whole map is logged, so a name that is not recorded below still shows in the call.
  log("recordAmperage", meter.MeterID(), Text(values), t);
  // A reading without a phase is booked on phase "i1": {"i": 10} records 10 there and leaves "i2"
  // and "i3" alone. If the map also has "i1", that value is recorded after it, with the same time.
  if (auto it = values.find("i"); it != values.end())
    meter.recordCurrent(it->second, t, kRetention, "i1");
  // Phases missing from the map are skipped and not set to zero, so a partial report leaves the
  // others as they were.
  for (const char* phase : {"i1", "i2", "i3"})
    if (auto it = values.find(phase); it != values.end())
      meter.recordCurrent(it->second, t, kRetention, phase);
}

void FakeStore::recordCableCurrent(LoadBalancingCapableCarCharger& charger,
                                   std::optional<std::int64_t> current, base::Time t) {
  // A missing current is logged as "none", which keeps it apart from a reported 0, logged as "0".
  // The device receives the empty optional unchanged.
  log("recordCableCurrent", charger.ID(), current ? fmt::format("{}", *current) : "none", t);
  charger.recordCableCurrent(current, t);
}

// The flow is neither logged nor passed on: a reading is recorded the same way for any flow, and a
// test cannot tell from the log which one was given.
void FakeStore::recordEnergy(Meter& meter, double value, base::Time t, Flow) {
  log("recordEnergy", meter.MeterID(), Text(value), t);
  meter.recordEnergy(value, t, kRetention);
}

void FakeStore::recordMaxCurrent(LoadBalancingCapableCarCharger& charger, std::int64_t current,
                                 base::Time t) {
  log("recordMaxCurrent", charger.ID(), fmt::format("{}", current), t);
  charger.recordMaxCurrent(current, t);
}

void FakeStore::recordOfferedCurrent(CarCharger& charger, std::int64_t current, base::Time t) {
  log("recordOfferedCurrent", charger.ID(), fmt::format("{}", current), t);
  charger.recordOfferedCurrent(current, t);
}

void FakeStore::recordPhaseMode(LoadBalancingCapableCarCharger& charger, const PhaseMode& mode,
                                base::Time t) {
  log("recordPhaseMode", charger.ID(), mode.String(), t);
  charger.recordPhaseMode(mode, t);
}

// As with energy, the flow is dropped here. The value is logged and recorded as given, with no
// unit conversion.
void FakeStore::recordPower(Meter& meter, double value, base::Time t, Flow) {
  log("recordPower", meter.MeterID(), Text(value), t);
  meter.recordPower(value, t, kRetention);
}

void FakeStore::recordSessionEnergy(CarCharger& charger, double energy, base::Time t) {
  log("recordSessionEnergy", charger.ID(), Text(energy), t);
  charger.recordSessionEnergy(energy, t);
}

// Two times are involved: the end of the session goes into the call's value as text, while t, the
// time of recording, goes into its time field. Swapping them would still compile, as both have the
// same type.
void FakeStore::recordSessionFinishedAt(CarCharger& charger, base::Time finishedAt, base::Time t) {
  log("recordSessionFinishedAt", charger.ID(), Text(finishedAt), t);
  charger.recordSessionFinishedAt(finishedAt, t);
}

void FakeStore::recordSessionStartedAt(CarCharger& charger, base::Time startedAt, base::Time t) {
  log("recordSessionStartedAt", charger.ID(), Text(startedAt), t);
  charger.recordSessionStartedAt(startedAt, t);
}

void FakeStore::recordState(Controller& controller, const StateValue& value, base::Time t) {
  // The state is logged as JSON, so tests compare it as text; one that cannot be written is logged
  // as an empty text and still recorded. The id comes from ControllerID(), where the charger
  // methods use ID().
  log("recordState", controller.ControllerID(), base::json::Write(value).value_or(""), t);
  controller.recordState(value, t);
}

// Notes the force flag in order of arrival and returns the scripted result. Devices and readiness
// stay as they are, so a test that wants a refresh to bring new devices has to call SetDevices
// itself.
base::Result<void> FakeStore::refreshDevices(bool force) {
  std::lock_guard l(mu_);
  refreshDevicesCalls_.push_back(force);
  return refreshDevicesResult_;
}

// Counts the request even when the scripted result is an error, and leaves the devices untouched.
base::Result<void> FakeStore::refreshMaximumPowerValues() {
  std::lock_guard l(mu_);
  ++refreshMaximumPowerValuesCalls_;
  return refreshMaximumPowerValuesResult_;
}

// GoogleTest finds this overload by the argument's namespace and uses it in failure messages, so a
// mismatch reads like "recordMaxCurrent(7, 16, ...)" with the time last, and not as raw bytes. It
// has to stay in the namespace that encloses FakeStore to be found.
void PrintTo(const FakeStore::Call& call, std::ostream* os) {
  *os << call.op << "(" << call.deviceID << ", " << call.value << ", " << Text(call.t) << ")";
}

}  // namespace loadwarden::devicemanager::testing
