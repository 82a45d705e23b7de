/*
 * Checks the device-manager events from both sides: what the constructors put into an event, and
 * which events the filters let through. The first test reads domain, class and payload back from
 * freshly made events. The second runs a table of filters over one shared list of named events and
 * compares the names that pass, so a filter that is too wide fails just as one that is too narrow
 * does. The last covers the lookup from an event to the device whose session it concerns.
 */
#include "internal/devicemanager/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace loadwarden::devicemanager {
namespace {

namespace event = brackenfold::event;
using ampwise::series::DirectionExport;
using ampwise::series::DirectionImport;

// One fixed instant instead of the current time, so that payloads holding it compare equal on
// every run.
const base::Time kStart = base::Time::Unix(1'700'000'000);

// Payloads are compared whole through their equality operator, so a swapped or dropped constructor
// argument shows up.
TEST(DeviceEventsTest, ConstructorsMakeTheirClassAndPayload) {
  EXPECT_EQ(newDevicesRefreshEvent().Domain(), "device_manager");
  EXPECT_EQ(newDevicesRefreshEvent().Class(), "devices_refresh");
  // A refresh carries no data, so a receiver has to tell it by domain and class alone.
  EXPECT_FALSE(newDevicesRefreshEvent().HasPayload());

  auto e = newMeasurementUpdateEvent(7, "W", DirectionImport);
  EXPECT_EQ(e.Domain(), "device_manager");
  EXPECT_EQ(e.Class(), "measurement_update");
  // The parentheses around the expected value are needed: the preprocessor would otherwise split
  // the braced list at its commas into extra macro arguments.
  EXPECT_EQ(*e.PayloadAs<MeasurementUpdateEvent>(),
            (MeasurementUpdateEvent{7, "W", DirectionImport}));

  struct Case {
    event::Event e;
    std::string cls;
  };
  // The temporary vector lives until the loop ends, so binding references to its elements is
  // valid. Only class and the presence of a payload are checked here; selected contents follow
  // below.
  for (const auto& [ev, cls] :
       std::vector<Case>{{newMainMeterMeasurementUpdateEvent("A", DirectionImport),
                          "main_meter_measurement_update"},
                         {newStateUpdateEvent(5, NewStateValue("charging")), "state_update"},
                         {newSessionUpdateEvent(5), "session_update"},
                         {newOfferedCurrentUpdateEvent(5, 16), "offered_current_update"},
                         {newPhaseModeUpdateEvent(5, PhaseMode("NL1")), "phase_mode_update"},
                         {newMaxCurrentUpdateEvent(5, 32), "max_current_update"},
                         {newCableCurrentUpdateEvent(5, std::nullopt), "cable_current_update"},
                         {NewSessionLifecycleEvent(5, SessionLifecycleStarted, kStart, {}, 1.5),
                          "session_lifecycle_update"}}) {
    // Names the class in a failure message, since all rows share the same three checks.
    SCOPED_TRACE(cls);
    EXPECT_EQ(ev.Domain(), "device_manager");
    EXPECT_EQ(ev.Class(), cls);
    EXPECT_TRUE(ev.HasPayload());
  }
  // The table passed no cable current at all; here a present value, 20, has to come back.
  EXPECT_EQ(*newCableCurrentUpdateEvent(5, 20).PayloadAs<CableCurrentUpdateEvent>(),
            (CableCurrentUpdateEvent{5, 20}));
  // The lifecycle constant has to arrive in the payload as the text "finished". The started event
  // in the table leaves the second time empty, while this one fills both.
  EXPECT_EQ(*NewSessionLifecycleEvent(5, SessionLifecycleFinished, kStart, kStart, 2)
                 .PayloadAs<SessionLifecycleEvent>(),
            (SessionLifecycleEvent{5, "finished", kStart, kStart, 2}));
}

// Every filter against a set of events: each accepts exactly the events named.
TEST(DeviceEventsTest, FiltersAcceptExactlyTheirEvents) {
  StateValue eco = NewModeStateValue("eco");
  StateValue ecoWithLevel = eco;
  // Differs from `eco` in the level alone, to show that matching a state value compares the level
  // too: a filter for `eco` takes "eco 5" but not "eco level 5".
  ecoWithLevel.Level = 2;
  // The names serve as keys in the expectations, so they must stay unique. Neighbouring entries
  // differ in one respect, such as device, unit or direction, so that each condition of a filter
  // has an event that fails it alone.
  const std::vector<std::pair<std::string, event::Event>> events = {
      {"refresh", newDevicesRefreshEvent()},
      {"power 7", newMeasurementUpdateEvent(7, "W", DirectionImport)},
      {"power 7 export", newMeasurementUpdateEvent(7, "W", DirectionExport)},
      {"power 8", newMeasurementUpdateEvent(8, "W", DirectionImport)},
      {"energy 7", newMeasurementUpdateEvent(7, "kWh", DirectionImport)},
      {"current 7", newMeasurementUpdateEvent(7, "A", DirectionImport)},
      {"current 8 export", newMeasurementUpdateEvent(8, "A", DirectionExport)},
      {"main current", newMainMeterMeasurementUpdateEvent("A", DirectionImport)},
      {"main power", newMainMeterMeasurementUpdateEvent("W", DirectionImport)},
      {"charging 5", newStateUpdateEvent(5, NewStateValue("charging"))},
      {"ready 5", newStateUpdateEvent(5, NewStateValue("ready_to_charge"))},
      {"finished 5", newStateUpdateEvent(5, NewStateValue("finished"))},
      {"eco 5", newStateUpdateEvent(5, eco)},
      {"eco level 5", newStateUpdateEvent(5, ecoWithLevel)},
      {"charging 6", newStateUpdateEvent(6, NewStateValue("charging"))},
      {"session 5", newSessionUpdateEvent(5)},
      {"offered 5", newOfferedCurrentUpdateEvent(5, 10)},
      {"offered 6", newOfferedCurrentUpdateEvent(6, 10)},
      {"phase 5", newPhaseModeUpdateEvent(5, PhaseMode("NL1"))},
      {"started 5", NewSessionLifecycleEvent(5, SessionLifecycleStarted, kStart, {}, 0)},
      {"finished session 5",
       NewSessionLifecycleEvent(5, SessionLifecycleFinished, kStart, kStart, 3)},
      // Same class and payload, foreign domain.
      {"foreign power 7", event::NewWithPayload("schedule", "measurement_update",
                                                MeasurementUpdateEvent{7, "W", DirectionImport})},
      // The right class without a payload, or with a payload of another type.
      {"bare state", event::New("device_manager", "state_update")},
      {"odd state", event::NewWithPayload("device_manager", "state_update", std::string("x"))},
  };
  struct Case {
    std::string name;
    event::Filter filter;
    // Must follow the order of `events`, because the vectors are compared element by element.
    std::vector<std::string> accepts;
  };
  // The power filter for device 7 takes one event: export, device 8, kWh and the foreign domain
  // each rule out a near match. The filter for current on any device is wider and also takes
  // export. Session-related means charging, finished or a session update, so "ready 5", "eco 5"
  // and the lifecycle events stay out. No row lists "bare state" or "odd state", so state filters
  // must cope with a missing or mistyped payload by refusing it.
  const std::vector<Case> cases = {
      {"WaitForDevicesRefresh", WaitForDevicesRefresh(), {"refresh"}},
      {"WaitForMeasurementUpdate",
       WaitForMeasurementUpdate(),
       {"power 7", "power 7 export", "power 8", "energy 7", "current 7", "current 8 export"}},
      {"WaitForPowerUpdate", WaitForPowerUpdate(7), {"power 7"}},
      {"WaitForEnergyUpdate", WaitForEnergyUpdate(7), {"energy 7"}},
      {"WaitForCurrentUpdate", WaitForCurrentUpdate(7), {"current 7"}},
      {"WaitForAnyDeviceCurrentUpdate",
       WaitForAnyDeviceCurrentUpdate(),
       {"current 7", "current 8 export"}},
      {"WaitForMainMeterMeasurementUpdate",
       WaitForMainMeterMeasurementUpdate(),
       {"main current", "main power"}},
      {"WaitForMainMeterCurrentUpdate", WaitForMainMeterCurrentUpdate(), {"main current"}},
      {"WaitForDeviceStateUpdate",
       WaitForDeviceStateUpdate(5),
       {"charging 5", "ready 5", "finished 5", "eco 5", "eco level 5"}},
      {"WaitForStateValue charging",
       WaitForStateValue(5, NewStateValue("charging")),
       {"charging 5"}},
      {"WaitForStateValue eco", WaitForStateValue(5, eco), {"eco 5"}},
      {"WaitForOfferedCurrentUpdate", WaitForOfferedCurrentUpdate(5), {"offered 5"}},
      {"WaitForPhaseModeUpdate", WaitForPhaseModeUpdate(5), {"phase 5"}},
      {"WaitForAnySessionRelatedUpdate",
       WaitForAnySessionRelatedUpdate(),
       {"charging 5", "finished 5", "charging 6", "session 5"}},
      {"WaitForSessionLifecycle any",
       WaitForSessionLifecycle(),
       {"started 5", "finished session 5"}},
      {"WaitForSessionLifecycle finished",
       WaitForSessionLifecycle({SessionLifecycleFinished}),
       {"finished session 5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> accepted;
    // Every filter sees every event, so a new entry in `events` is also a check that the existing
    // filters refuse it, unless their lists name it.
    for (const auto& [name, e] : events)
      if (c.filter(e)) accepted.push_back(name);
    EXPECT_EQ(accepted, c.accepts);
  }
}

// Zero stands for "not session-related". The offered-current event shows that this is decided by
// the kind of event: it does carry device 5, yet the answer is 0.
TEST(DeviceEventsTest, SessionRelatedUpdateDeviceID) {
  EXPECT_EQ(SessionRelatedUpdateDeviceID(newSessionUpdateEvent(5)), 5);
  EXPECT_EQ(SessionRelatedUpdateDeviceID(newStateUpdateEvent(6, NewStateValue("finished"))), 6);
  EXPECT_EQ(SessionRelatedUpdateDeviceID(newDevicesRefreshEvent()), 0);
  EXPECT_EQ(SessionRelatedUpdateDeviceID(newOfferedCurrentUpdateEvent(5, 10)), 0);
}

}  // namespace
}  // namespace loadwarden::devicemanager
