#pragma once
// Events of the devices subsystem on the event bus, all in the domain "device_manager": that the
// device list was replaced, that a reading or a state was recorded, and that a charging session
// started or finished; and the filters with which commands wait for their confirmation and
// handlers subscribe.
//
//   bus->Publish(newStateUpdateEvent(controller->ControllerID(), value));
//   auto confirmed = bus->WaitFor(30s, {WaitForStateValue(id, NewStateValue("charging"))});
//
// An event announces that a report was recorded, not that a value changed: the store publishes
// after every recording, also of a reading its state record ignored as older, so a delayed report
// still confirms a command.
//
// Payloads are values shared read-only by every receiver. Filters compare a payload with the
// expected record field by field; a filter that reads a payload rejects an event without one or
// with a payload of another type. Everything here is stateless and may run on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ampwise/series/series.h"
#include "base/time.h"
#include "brackenfold/event/event.h"
#include "internal/devicemanager/state.h"

namespace loadwarden::devicemanager {

inline const std::string kEventDomain = "device_manager";

inline const std::string kDevicesRefreshClass = "devices_refresh";
inline const std::string kMeasurementUpdateClass = "measurement_update";
inline const std::string kMainMeterMeasurementUpdateClass = "main_meter_measurement_update";
inline const std::string kStateUpdateClass = "state_update";
inline const std::string kSessionUpdateClass = "session_update";
inline const std::string kOfferedCurrentUpdateClass = "offered_current_update";
inline const std::string kPhaseModeUpdateClass = "phase_mode_update";
inline const std::string kMaxCurrentUpdateClass = "max_current_update";
inline const std::string kCableCurrentUpdateClass = "cable_current_update";
inline const std::string kSessionLifecycleUpdateClass = "session_lifecycle_update";

// A power ("W"), energy ("kWh") or phase current ("A") reading of the meter `DeviceID`.
struct MeasurementUpdateEvent {
  std::int64_t DeviceID = 0;  // the MeterID
  std::string Name;
  ampwise::series::Direction Direction;
  friend bool operator==(const MeasurementUpdateEvent&, const MeasurementUpdateEvent&) = default;
};

// A phase current reading of the main meter, besides its MeasurementUpdateEvent.
struct MainMeterMeasurementUpdateEvent {
  std::string Name;
  ampwise::series::Direction Direction;
  friend bool operator==(const MainMeterMeasurementUpdateEvent&,
                         const MainMeterMeasurementUpdateEvent&) = default;
};

struct StateUpdateEvent {
  std::int64_t DeviceID = 0;             // the ControllerID
  devicemanager::StateValue StateValue;  // as reported
  friend bool operator==(const StateUpdateEvent&, const StateUpdateEvent&) = default;
};

// A car charger reported the start of its session. For the chargers the device's ID, its
// ControllerID and its MeterID are one inventory id.
struct SessionUpdateEvent {
  std::int64_t DeviceID = 0;
  friend bool operator==(const SessionUpdateEvent&, const SessionUpdateEvent&) = default;
};

struct OfferedCurrentUpdateEvent {
  std::int64_t DeviceID = 0;
  std::int64_t Value = 0;  // A
  friend bool operator==(const OfferedCurrentUpdateEvent&,
                         const OfferedCurrentUpdateEvent&) = default;
};

struct PhaseModeUpdateEvent {
  std::int64_t DeviceID = 0;
  devicemanager::PhaseMode Value;
  friend bool operator==(const PhaseModeUpdateEvent&, const PhaseModeUpdateEvent&) = default;
};

struct MaxCurrentUpdateEvent {
  std::int64_t DeviceID = 0;
  std::int64_t Value = 0;  // A
  friend bool operator==(const MaxCurrentUpdateEvent&, const MaxCurrentUpdateEvent&) = default;
};

struct CableCurrentUpdateEvent {
  std::int64_t DeviceID = 0;
  std::optional<std::int64_t> Value;  // A; absent when the report carried none
  friend bool operator==(const CableCurrentUpdateEvent&, const CableCurrentUpdateEvent&) = default;
};

// "started" or "finished".
using SessionLifecycle = std::string;
inline const SessionLifecycle SessionLifecycleStarted = "started";
inline const SessionLifecycle SessionLifecycleFinished = "finished";

struct SessionLifecycleEvent {
  std::int64_t DeviceID = 0;  // the charger's ID
  devicemanager::SessionLifecycle Lifecycle;
  base::Time StartedAt;
  base::Time FinishedAt;  // the zero time in a "started" event
  double Energy = 0;      // kWh, the session energy the charger last reported
  friend bool operator==(const SessionLifecycleEvent&, const SessionLifecycleEvent&) = default;
};

brackenfold::event::Event newDevicesRefreshEvent();
brackenfold::event::Event newMeasurementUpdateEvent(std::int64_t deviceID, std::string name,
                                                    ampwise::series::Direction direction);
brackenfold::event::Event newMainMeterMeasurementUpdateEvent(std::string name,
                                                             ampwise::series::Direction direction);
brackenfold::event::Event newStateUpdateEvent(std::int64_t deviceID, StateValue value);
brackenfold::event::Event newSessionUpdateEvent(std::int64_t deviceID);
brackenfold::event::Event newOfferedCurrentUpdateEvent(std::int64_t deviceID, std::int64_t value);
brackenfold::event::Event newPhaseModeUpdateEvent(std::int64_t deviceID, PhaseMode value);
brackenfold::event::Event newMaxCurrentUpdateEvent(std::int64_t deviceID, std::int64_t value);
brackenfold::event::Event newCableCurrentUpdateEvent(std::int64_t deviceID,
                                                     std::optional<std::int64_t> value);
brackenfold::event::Event NewSessionLifecycleEvent(std::int64_t deviceID,
                                                   SessionLifecycle lifecycle, base::Time startedAt,
                                                   base::Time finishedAt, double energy);

brackenfold::event::Filter WaitForDevicesRefresh();
brackenfold::event::Filter WaitForMeasurementUpdate();
// A "measurement_update" of exactly that meter, "W" (or "kWh", "A") and "import".
brackenfold::event::Filter WaitForPowerUpdate(std::int64_t meterID);
brackenfold::event::Filter WaitForEnergyUpdate(std::int64_t meterID);
brackenfold::event::Filter WaitForCurrentUpdate(std::int64_t meterID);
// A "measurement_update" named "A" of any meter and direction.
brackenfold::event::Filter WaitForAnyDeviceCurrentUpdate();
brackenfold::event::Filter WaitForMainMeterMeasurementUpdate();
// A "main_meter_measurement_update" of exactly "A" and "import".
brackenfold::event::Filter WaitForMainMeterCurrentUpdate();
// Any "state_update" of the controller, whatever its state.
brackenfold::event::Filter WaitForDeviceStateUpdate(std::int64_t controllerID);
// A "state_update" of the controller with a state equal in all five fields.
brackenfold::event::Filter WaitForStateValue(std::int64_t controllerID, StateValue value);
// Any "offered_current_update" (or "phase_mode_update") of the charger, whatever its value.
// Any reading or state report of one of the devices `ids`: that the device's adapter is heard.
brackenfold::event::Filter WaitForAnyReportOf(std::vector<std::int64_t> ids);
brackenfold::event::Filter WaitForOfferedCurrentUpdate(std::int64_t chargerID);
brackenfold::event::Filter WaitForPhaseModeUpdate(std::int64_t chargerID);
// A "session_update", or a "state_update" whose state is "disconnected", "finished", "error" or
// "charging".
brackenfold::event::Filter WaitForAnySessionRelatedUpdate();
// A "session_lifecycle_update" of one of the lifecycles; of any lifecycle when none is given.
brackenfold::event::Filter WaitForSessionLifecycle(std::vector<SessionLifecycle> lifecycles = {});

// The DeviceID of a SessionUpdateEvent or StateUpdateEvent payload; 0 for any other event.
std::int64_t SessionRelatedUpdateDeviceID(const brackenfold::event::Event& event);

}  // namespace loadwarden::devicemanager
