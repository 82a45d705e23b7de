/*
 * Wraps each payload record in an event of one domain and a class of its own, and builds the
 * filters that pick those events out again. Most filters start from the domain and class test in
 * OfClass and add either equality with a whole payload or a test on a typed one. A class and its
 * payload type must therefore be paired alike in the builder and in the filter, or the filter
 * never matches.
 */
#include "internal/devicemanager/events.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace loadwarden::devicemanager {

namespace {

namespace event = brackenfold::event;
using ampwise::series::DirectionImport;

// The event carries exactly the type T deduced from the argument, and readers must ask PayloadAs
// for that same type.
template <typename T>
event::Event WithPayload(const std::string& cls, T payload) {
  return event::NewWithPayload(kEventDomain, cls, std::move(payload));
}

// Tests the domain as well, so that a class of the same name in another domain does not match. The
// payload is not looked at.
event::Filter OfClass(const std::string& cls) {
  return event::And({event::WaitForDomain(kEventDomain), event::WaitForClass(cls)});
}

// Of the class, with a payload equal to `payload`.
template <typename T>
event::Filter OfClassEqualTo(const std::string& cls, T payload) {
  // Equality covers the whole record, so a field added to a payload struct also has to match here.
  return event::And({OfClass(cls), event::WaitForPayload(std::move(payload))});
}

// Of the class, with a payload of type T that `test` accepts.
template <typename T>
event::Filter OfClassWhere(const std::string& cls, std::function<bool(const T&)> test) {
  return event::And({OfClass(cls), [test = std::move(test)](const event::Event& e) {
                       // Null when the payload is missing or of another type, so `test` never sees
                       // either case.
                       auto p = e.PayloadAs<T>();
                       return p != nullptr && test(*p);
                     }});
}

}  // namespace

event::Event newDevicesRefreshEvent() { return event::New(kEventDomain, kDevicesRefreshClass); }

// The name and direction are what the power, energy and current filters compare, so both must be
// spelled exactly as they expect. The measured value is not carried.
event::Event newMeasurementUpdateEvent(std::int64_t deviceID, std::string name,
                                       ampwise::series::Direction direction) {
  return WithPayload(kMeasurementUpdateClass,
                     MeasurementUpdateEvent{deviceID, std::move(name), std::move(direction)});
}

event::Event newMainMeterMeasurementUpdateEvent(std::string name,
                                                ampwise::series::Direction direction) {
  return WithPayload(kMainMeterMeasurementUpdateClass,
                     MainMeterMeasurementUpdateEvent{std::move(name), std::move(direction)});
}

event::Event newStateUpdateEvent(std::int64_t deviceID, StateValue value) {
  return WithPayload(kStateUpdateClass, StateUpdateEvent{deviceID, std::move(value)});
}

event::Event newSessionUpdateEvent(std::int64_t deviceID) {
  return WithPayload(kSessionUpdateClass, SessionUpdateEvent{deviceID});
}

event::Event newOfferedCurrentUpdateEvent(std::int64_t deviceID, std::int64_t value) {
  return WithPayload(kOfferedCurrentUpdateClass, OfferedCurrentUpdateEvent{deviceID, value});
}

event::Event newPhaseModeUpdateEvent(std::int64_t deviceID, PhaseMode value) {
  return WithPayload(kPhaseModeUpdateClass, PhaseModeUpdateEvent{deviceID, std::move(value)});
}

event::Event newMaxCurrentUpdateEvent(std::int64_t deviceID, std::int64_t value) {
  return WithPayload(kMaxCurrentUpdateClass, MaxCurrentUpdateEvent{deviceID, value});
}

// An empty value is passed on as it is, which keeps "none reported" distinct from 0 A.
event::Event newCableCurrentUpdateEvent(std::int64_t deviceID, std::optional<std::int64_t> value) {
  return WithPayload(kCableCurrentUpdateClass, CableCurrentUpdateEvent{deviceID, value});
}

event::Event NewSessionLifecycleEvent(std::int64_t deviceID, SessionLifecycle lifecycle,
                                      base::Time startedAt, base::Time finishedAt, double energy) {
  return WithPayload(kSessionLifecycleUpdateClass,
                     SessionLifecycleEvent{deviceID, std::move(lifecycle), std::move(startedAt),
                                           std::move(finishedAt), energy});
}

event::Filter WaitForDevicesRefresh() { return OfClass(kDevicesRefreshClass); }

event::Filter WaitForMeasurementUpdate() { return OfClass(kMeasurementUpdateClass); }

// For meter 7 this accepts {7, "W", import} but rejects {7, "kWh", import} and the same reading in
// another direction.
event::Filter WaitForPowerUpdate(std::int64_t meterID) {
  return OfClassEqualTo(kMeasurementUpdateClass,
                        MeasurementUpdateEvent{meterID, "W", DirectionImport});
}

event::Filter WaitForEnergyUpdate(std::int64_t meterID) {
  return OfClassEqualTo(kMeasurementUpdateClass,
                        MeasurementUpdateEvent{meterID, "kWh", DirectionImport});
}

event::Filter WaitForCurrentUpdate(std::int64_t meterID) {
  return OfClassEqualTo(kMeasurementUpdateClass,
                        MeasurementUpdateEvent{meterID, "A", DirectionImport});
}

// Tests the name alone, because an equality filter would also fix the meter and the direction.
event::Filter WaitForAnyDeviceCurrentUpdate() {
  return OfClassWhere<MeasurementUpdateEvent>(
      kMeasurementUpdateClass, [](const MeasurementUpdateEvent& p) { return p.Name == "A"; });
}

event::Filter WaitForMainMeterMeasurementUpdate() {
  return OfClass(kMainMeterMeasurementUpdateClass);
}

event::Filter WaitForMainMeterCurrentUpdate() {
  return OfClassEqualTo(kMainMeterMeasurementUpdateClass,
                        MainMeterMeasurementUpdateEvent{"A", DirectionImport});
}

event::Filter WaitForDeviceStateUpdate(std::int64_t controllerID) {
  return OfClassWhere<StateUpdateEvent>(
      kStateUpdateClass,
      [controllerID](const StateUpdateEvent& p) { return p.DeviceID == controllerID; });
}

// A report of the expected state name still fails to match if another field of the StateValue
// differs.
event::Filter WaitForStateValue(std::int64_t controllerID, StateValue value) {
  return OfClassEqualTo(kStateUpdateClass, StateUpdateEvent{controllerID, std::move(value)});
}

event::Filter WaitForAnyReportOf(std::vector<std::int64_t> ids) {
  // The filter owns its copy of the ids, so it may outlive the caller's list. An empty list
  // rejects every event.
  return [ids = std::move(ids)](const event::Event& e) {
    if (e.Domain() != kEventDomain) return false;
    // At most one line below sets this, as an event has one payload. It stays empty for a devices
    // refresh, a main meter update or a session lifecycle event, which are then rejected.
    std::optional<std::int64_t> id;
    if (auto p = e.PayloadAs<MeasurementUpdateEvent>()) id = p->DeviceID;
    if (auto p = e.PayloadAs<StateUpdateEvent>()) id = p->DeviceID;
    if (auto p = e.PayloadAs<SessionUpdateEvent>()) id = p->DeviceID;
    if (auto p = e.PayloadAs<OfferedCurrentUpdateEvent>()) id = p->DeviceID;
    if (auto p = e.PayloadAs<PhaseModeUpdateEvent>()) id = p->DeviceID;
    if (auto p = e.PayloadAs<MaxCurrentUpdateEvent>()) id = p->DeviceID;
    if (auto p = e.PayloadAs<CableCurrentUpdateEvent>()) id = p->DeviceID;
    // Readings carry the MeterID and states the ControllerID, so a device for which these differ
    // needs both in `ids`.
    return id && std::ranges::find(ids, *id) != ids.end();
  };
}

event::Filter WaitForOfferedCurrentUpdate(std::int64_t chargerID) {
  return OfClassWhere<OfferedCurrentUpdateEvent>(
      kOfferedCurrentUpdateClass,
      [chargerID](const OfferedCurrentUpdateEvent& p) { return p.DeviceID == chargerID; });
}

event::Filter WaitForPhaseModeUpdate(std::int64_t chargerID) {
  return OfClassWhere<PhaseModeUpdateEvent>(
      kPhaseModeUpdateClass,
      [chargerID](const PhaseModeUpdateEvent& p) { return p.DeviceID == chargerID; });
}

// Not limited to one device or to chargers: another controller reporting "error" passes too. A
// receiver can get the id from SessionRelatedUpdateDeviceID.
event::Filter WaitForAnySessionRelatedUpdate() {
  return event::Or(
      {OfClass(kSessionUpdateClass),
       OfClassWhere<StateUpdateEvent>(kStateUpdateClass, [](const StateUpdateEvent& p) {
         const std::string& s = p.StateValue.State;
         return s == "disconnected" || s == "finished" || s == "error" || s == "charging";
       })});
}

event::Filter WaitForSessionLifecycle(std::vector<SessionLifecycle> lifecycles) {
  return OfClassWhere<SessionLifecycleEvent>(
      kSessionLifecycleUpdateClass,
      [lifecycles = std::move(lifecycles)](const SessionLifecycleEvent& p) {
        // An empty list accepts every lifecycle, but the event must still carry a
        // SessionLifecycleEvent.
        return lifecycles.empty() ||
               std::find(lifecycles.begin(), lifecycles.end(), p.Lifecycle) != lifecycles.end();
      });
}

// Goes by payload type alone, without checking the domain, the class or which state was reported.
// Callers should treat 0 as "no device".
std::int64_t SessionRelatedUpdateDeviceID(const event::Event& e) {
  if (auto p = e.PayloadAs<SessionUpdateEvent>()) return p->DeviceID;
  if (auto p = e.PayloadAs<StateUpdateEvent>()) return p->DeviceID;
  return 0;
}

}  // namespace loadwarden::devicemanager
