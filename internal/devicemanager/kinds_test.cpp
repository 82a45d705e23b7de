/*
 * Checks the device kinds by their commands and confirming events, their predicates, the
 * interfaces they offer, seeding from an inventory snapshot, and comparison and inheritance
 * between an old and a new object. Most tests are tables run in a loop, with SCOPED_TRACE naming
 * the failing row. Devices from the testing builders take readings at once, while those from the
 * factories have no state records until initializeState or inheritState runs, so the tests of
 * seeding and inheritance start from the factories.
 */
#include "internal/devicemanager/kinds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "base/json.h"
#include "internal/devicemanager/events.h"
#include "internal/devicemanager/testing/devices.h"

namespace loadwarden::devicemanager {
namespace {

using namespace std::chrono_literals;
namespace event = brackenfold::event;
namespace prime = brackenfold::prime;
using testing::ChargepointService;
using testing::InventoryDevice;
using testing::MeterService;
using testing::ModeService;
using testing::ServiceAddress;
using testing::SwitchService;

using testing::kNow;

// Gives the device a meter service next to the controlled one, because the kinds built from it
// here meter themselves.
prime::Device Inventory(std::int64_t id, std::string_view service, prime::Service controlled) {
  return InventoryDevice(id, "Device",
                         {{"meter_elec", MeterService()}, {std::string(service), controlled}});
}

template <typename T>
std::shared_ptr<T> As(std::shared_ptr<Device> d) {
  auto t = std::dynamic_pointer_cast<T>(d);
  // EXPECT and not ASSERT, as gtest's ASSERT macros return without a value and can't be used in a
  // function that has a result. The caller still gets the null pointer after the failure is
  // recorded.
  EXPECT_NE(t, nullptr);
  return t;
}

// Every command a controller kind builds: its envelope and the events that confirm it.
TEST(DeviceKindsTest, CommandsAndTheirConfirmations) {
  // Each device has its own ID, so an event with a neighbouring ID can show that a filter belongs
  // to one device only.
  auto charger = testing::NewTestLoadBalancingCapableCarCharger(7, base::SystemClock::Instance());
  auto thermostat = testing::NewTestRoomThermostat(8, base::SystemClock::Instance());
  auto boiler = testing::NewTestWaterBoiler(9, base::SystemClock::Instance());
  auto sw = testing::NewTestBinarySwitch(10, base::SystemClock::Instance());
  StateValue binaryModeValue = NewModeStateValue("heat");  // its Binary is false

  // Each event in `confirm` has to pass the command's filter by itself, and each in `reject` has
  // to fail it.
  struct Case {
    std::string name;
    std::int64_t id;
    commandContext command;
    std::string type, service, valueType;
    trelkit::AnyValue value;
    std::vector<event::Event> confirm, reject;
  };
  // The three helpers differ only in the kind of value they put into the update, which lets a row
  // offer the right text in the wrong field, such as a state "heat" to a thermostat waiting for a
  // mode.
  auto state = [](std::int64_t id, std::string s) {
    return newStateUpdateEvent(id, NewStateValue(s));
  };
  auto mode = [](std::int64_t id, std::string m) {
    return newStateUpdateEvent(id, NewModeStateValue(m));
  };
  auto binary = [](std::int64_t id, bool on) {
    return newStateUpdateEvent(id, NewBinaryStateValue(on));
  };
  // Has the right state plus a stray mode. It must not confirm a start, which shows that this
  // filter compares the whole value and not just State.
  StateValue chargingWithMode = NewStateValue("charging");
  chargingWithMode.Mode = "x";
  // Rows with several confirming events mark the loose filters: a request for 13 is confirmed by
  // an offered current of 6, and a stop by an empty state or a mode update. The stop row also
  // rejects a bare "state_update" event, which has the right domain and class but no payload.
  const std::vector<Case> cases = {
      {"charger state report",
       7,
       charger->requestStateReport(),
       "cmd.state.get_report",
       "chargepoint",
       "null",
       {},
       {state(7, "finished"), binary(7, true)},
       {state(8, "finished")}},
      {"charger scale up",
       7,
       charger->requestScaleUp(),
       "cmd.charge.start",
       "chargepoint",
       "null",
       {},
       {state(7, "charging")},
       {state(7, "ready_to_charge"), state(8, "charging"), newStateUpdateEvent(7, chargingWithMode),
        newSessionUpdateEvent(7)}},
      {"charger scale down",
       7,
       charger->requestScaleDown(),
       "cmd.charge.stop",
       "chargepoint",
       "null",
       {},
       {state(7, "finished"), state(7, "ready_to_charge"), state(7, ""), mode(7, "x")},
       {state(7, "charging"), state(8, "finished"), event::New("device_manager", "state_update")}},
      {"charger revert to charging",
       7,
       charger->requestRevert(NewStateValue("charging")),
       "cmd.charge.start",
       "chargepoint",
       "null",
       {},
       {state(7, "charging")},
       {state(7, "finished")}},
      {"charger revert to ready",
       7,
       charger->requestRevert(NewStateValue("ready_to_charge")),
       "cmd.charge.stop",
       "chargepoint",
       "null",
       {},
       {state(7, "error")},
       {state(7, "charging")}},
      {"charger load balancing",
       7,
       charger->requestLoadBalancing(13),
       "cmd.current_session.set_current",
       "chargepoint",
       "int",
       std::int64_t{13},
       {newOfferedCurrentUpdateEvent(7, 13), newOfferedCurrentUpdateEvent(7, 6)},
       {newOfferedCurrentUpdateEvent(8, 13), newMaxCurrentUpdateEvent(7, 13)}},
      {"charger phase mode",
       7,
       charger->requestPhaseMode(PhaseMode("NL1")),
       "cmd.phase_mode.set",
       "chargepoint",
       "string",
       std::string("NL1"),
       {newPhaseModeUpdateEvent(7, PhaseMode("NL1")),
        newPhaseModeUpdateEvent(7, PhaseMode("NL1L2L3"))},
       {newPhaseModeUpdateEvent(8, PhaseMode("NL1"))}},
      {"thermostat state report",
       8,
       thermostat->requestStateReport(),
       "cmd.mode.get_report",
       "thermostat",
       "null",
       {},
       {mode(8, "eco")},
       {mode(9, "eco")}},
      {"thermostat scale up",
       8,
       thermostat->requestScaleUp(),
       "cmd.mode.set",
       "thermostat",
       "string",
       std::string("heat"),
       {mode(8, "heat")},
       {mode(8, "off"), state(8, "heat"), mode(9, "heat")}},
      {"thermostat scale down",
       8,
       thermostat->requestScaleDown(),
       "cmd.mode.set",
       "thermostat",
       "string",
       std::string("off"),
       {mode(8, "off")},
       {mode(8, "heat")}},
      {"thermostat revert",
       8,
       thermostat->requestRevert(NewModeStateValue("eco")),
       "cmd.mode.set",
       "thermostat",
       "string",
       std::string("eco"),
       {mode(8, "eco")},
       {mode(8, "off")}},
      {"boiler scale down",
       9,
       boiler->requestScaleDown(),
       "cmd.mode.set",
       "water_heater",
       "string",
       std::string("off"),
       {mode(9, "off")},
       {mode(9, "normal")}},
      {"boiler state report",
       9,
       boiler->requestStateReport(),
       "cmd.mode.get_report",
       "water_heater",
       "null",
       {},
       {mode(9, "normal")},
       {}},
      {"switch state report",
       10,
       sw->requestStateReport(),
       "cmd.binary.get_report",
       "out_bin_switch",
       "null",
       {},
       {binary(10, false)},
       {binary(11, false)}},
      {"switch scale up",
       10,
       sw->requestScaleUp(),
       "cmd.binary.set",
       "out_bin_switch",
       "bool",
       true,
       {binary(10, true)},
       {binary(10, false), mode(10, "on")}},
      {"switch scale down",
       10,
       sw->requestScaleDown(),
       "cmd.binary.set",
       "out_bin_switch",
       "bool",
       false,
       {binary(10, false)},
       {binary(10, true)}},
      {"switch revert to a mode value",
       10,
       sw->requestRevert(binaryModeValue),
       "cmd.binary.set",
       "out_bin_switch",
       "bool",
       false,
       {binary(10, false)},
       {binary(10, true), newStateUpdateEvent(10, binaryModeValue)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The command topic is a fixed prefix followed by the address of the controlled service, so a
    // command built for the wrong service or device fails here.
    EXPECT_EQ(c.command.topic, "pt:j1/mt:cmd" + ServiceAddress(c.id, c.service));
    const trelkit::TrelMessage& m = *c.command.message;
    EXPECT_EQ(m.Type, c.type);
    EXPECT_EQ(m.Service, c.service);
    EXPECT_EQ(m.ValueType, c.valueType);
    EXPECT_EQ(m.Value, c.value);
    // The kinds add no properties, tags, reply topic or correlation ID; these four checks fail if
    // command() starts to fill one in.
    EXPECT_TRUE(m.Properties.IsAbsent());
    EXPECT_FALSE(m.Tags.has_value());
    EXPECT_TRUE(m.ResponseToTopic.empty());
    EXPECT_TRUE(m.CorrelationID.empty());
    // The filters are called directly on events made by hand, so no bus and no waiting are
    // involved.
    for (const auto& e : c.confirm) EXPECT_TRUE(c.command.waitFor(e));
    for (const auto& e : c.reject) EXPECT_FALSE(c.command.waitFor(e));
  }
}

TEST(DeviceKindsTest, ChargerPredicates) {
  // The last four columns hold IsReverted and CanBeReverted, first for a target of "charging" and
  // then for a target that is not charging.
  struct Case {
    std::string state;
    bool scaledUp, scaledDown, canUp, canDown;
    bool revertedToCharging, canRevertToCharging, revertedToOther, canRevertToOther;
  };
  // "finished", "error" and the empty state give the same row: scaled down, yet impossible to
  // start. Only "ready_to_charge" can go up and only "charging" can go down.
  for (const auto& c : {Case{"charging", true, false, false, true, true, false, false, true},
                        Case{"ready_to_charge", false, true, true, false, false, true, true, false},
                        Case{"finished", false, true, false, false, false, false, true, false},
                        Case{"error", false, true, false, false, false, false, true, false},
                        Case{"", false, true, false, false, false, false, true, false}}) {
    SCOPED_TRACE(c.state);
    // Both charger kinds take these predicates from the same base, so each row runs on both, to
    // catch an override in one of them.
    for (auto charger : std::vector<std::shared_ptr<CarCharger>>{
             testing::NewTestCarCharger(7, base::SystemClock::Instance()),
             testing::NewTestLoadBalancingCapableCarCharger(7, base::SystemClock::Instance())}) {
      charger->recordState(NewStateValue(c.state), kNow);
      EXPECT_EQ(charger->IsScaledUp(), c.scaledUp);
      EXPECT_EQ(charger->IsScaledDown(), c.scaledDown);
      EXPECT_EQ(charger->CanBeScaledUp(), c.canUp);
      EXPECT_EQ(charger->CanBeScaledDown(), c.canDown);
      // Only the State field of the target counts.
      StateValue charging = NewModeStateValue("whatever");
      // The target keeps its stray mode and gets the state "charging"; the results must be those
      // of a plain charging value.
      charging.State = "charging";
      EXPECT_EQ(charger->IsReverted(charging), c.revertedToCharging);
      EXPECT_EQ(charger->CanBeReverted(charging), c.canRevertToCharging);
      EXPECT_EQ(charger->IsReverted(NewStateValue("ready_to_charge")), c.revertedToOther);
      // Uses another non-charging target than the line before, as the two must be treated alike.
      // It can be reverted to only in the "charging" row, where there is a charge to stop.
      EXPECT_EQ(charger->CanBeReverted(NewStateValue("finished")), c.canRevertToOther);
    }
  }
}

// Runs on a thermostat whose up mode is "heat" and whose down mode is "off". The "eco" row matters
// most: neither scaled up nor down, and free to move both ways.
TEST(DeviceKindsTest, ModePredicates) {
  struct Case {
    std::string mode;
    bool scaledUp, scaledDown, canUp, canDown;
  };
  for (const auto& c :
       {Case{"heat", true, false, false, true}, Case{"off", false, true, true, false},
        Case{"eco", false, false, true, true}}) {
    SCOPED_TRACE(c.mode);
    auto t = testing::NewTestRoomThermostat(8, base::SystemClock::Instance());
    t->recordState(NewModeStateValue(c.mode), kNow);
    EXPECT_EQ(t->IsScaledUp(), c.scaledUp);
    EXPECT_EQ(t->IsScaledDown(), c.scaledDown);
    EXPECT_EQ(t->CanBeScaledUp(), c.canUp);
    EXPECT_EQ(t->CanBeScaledDown(), c.canDown);
    EXPECT_FALSE(t->IsReverted(NewStateValue(c.mode)));  // its Mode is empty
    // Starts from a binary value so that every field but Mode is off the mark; with the mode
    // filled in it must still count as reverted.
    StateValue same = NewBinaryStateValue(true);
    same.Mode = c.mode;  // only Mode counts
    EXPECT_TRUE(t->IsReverted(same));
    EXPECT_FALSE(t->CanBeReverted(same));
    // No row has the mode "auto", so this target differs from the current mode each time, and a
    // differing mode is all that a revert needs.
    EXPECT_TRUE(t->CanBeReverted(NewModeStateValue("auto")));
  }
}

// A switch has just two states, so here, unlike for chargers and modes, up and down are strict
// opposites in both rows.
TEST(DeviceKindsTest, SwitchPredicates) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    auto sw = testing::NewTestBinarySwitch(10, base::SystemClock::Instance());
    sw->recordState(NewBinaryStateValue(on), kNow);
    EXPECT_EQ(sw->IsScaledUp(), on);
    EXPECT_EQ(sw->IsScaledDown(), !on);
    EXPECT_EQ(sw->CanBeScaledUp(), !on);
    EXPECT_EQ(sw->CanBeScaledDown(), on);
    // A value of another type counts by its Binary field alone.
    EXPECT_EQ(sw->IsReverted(NewModeStateValue("on")), !on);
    // The mode value named "on" has Binary false. It therefore asks for off, and can be reverted
    // to only while the switch is on.
    EXPECT_EQ(sw->CanBeReverted(NewModeStateValue("on")), on);
  }
}

TEST(DeviceKindsTest, KindsAnswerTheirInterfaces) {
  prime::Device meterDevice = InventoryDevice(1, "Meter", {{"meter_elec", MeterService()}});
  prime::Device chargerDevice = Inventory(2, "chargepoint", ChargepointService());
  prime::Device switchDevice = Inventory(3, "out_bin_switch", SwitchService());
  // Makes this switch a water heating device; the same inventory device without a type is tried
  // again after the loop.
  switchDevice.Type["type"] = "boiler";
  prime::Device thermostatDevice = Inventory(4, "thermostat", ModeService());
  prime::Device boilerDevice = Inventory(5, "water_heater", ModeService());

  // The three flags say which interfaces a dynamic cast must find, and just as much which it must
  // not find.
  struct Case {
    std::shared_ptr<Device> d;
    DeviceType type;
    std::string category;
    bool controller, charger, balancing;
  };
  // The two charger rows have the same type and category and come from the same inventory device.
  // Only the cast to LoadBalancingCapableCarCharger tells them apart.
  for (const auto& c : std::vector<Case>{
           {newMeter(meterDevice, DeviceTypePotentialMainMeter), DeviceTypePotentialMainMeter,
            "metering", false, false, false},
           {newCarCharger(chargerDevice), DeviceTypeCarCharger, "car_charging", true, true, false},
           {newLoadBalancingCapableCarCharger(chargerDevice), DeviceTypeCarCharger, "car_charging",
            true, true, true},
           {newRoomThermostat(thermostatDevice, thermostatDevice, "heat", "off"),
            DeviceTypeRoomThermostat, "heating", true, false, false},
           {newWaterBoiler(boilerDevice, "normal", "off"), DeviceTypeWaterBoiler, "water_heating",
            true, false, false},
           {newBinarySwitch(switchDevice), DeviceTypeBinarySwitch, "water_heating", true, false,
            false}}) {
    SCOPED_TRACE(c.category + std::to_string(c.type));
    EXPECT_EQ(c.d->Type(), c.type);
    EXPECT_EQ(c.d->Category(), c.category);
    EXPECT_NE(std::dynamic_pointer_cast<Meter>(c.d), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<Controller>(c.d) != nullptr, c.controller);
    EXPECT_EQ(std::dynamic_pointer_cast<CarCharger>(c.d) != nullptr, c.charger);
    EXPECT_EQ(std::dynamic_pointer_cast<LoadBalancingCapableCarCharger>(c.d) != nullptr,
              c.balancing);
    if (auto controller = std::dynamic_pointer_cast<Controller>(c.d)) {
      // In these rows the controlled device is also the one that gives the identity, so both IDs
      // have to agree.
      EXPECT_EQ(controller->ControllerID(), c.d->ID());
    }
  }
  // Without an inventory type the switch falls back to "other".
  switchDevice.Type.clear();
  EXPECT_EQ(newBinarySwitch(switchDevice)->Category(), "other");
  EXPECT_NE(std::dynamic_pointer_cast<RoomThermostat>(
                newRoomThermostat(thermostatDevice, thermostatDevice, "heat", "off")),
            nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<WaterBoiler>(newWaterBoiler(boilerDevice, "a", "b")),
            nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<BinarySwitch>(newBinarySwitch(switchDevice)), nullptr);
}

// The thermostat device has no meter service at all, so what the object says about metering can
// only come from device 40.
TEST(DeviceKindsTest, ThermostatWithSeparateMeter) {
  prime::Device thermostatDevice = InventoryDevice(4, "Hall", {{"thermostat", ModeService()}});
  prime::Device meterDevice = InventoryDevice(40, "Hall meter", {{"meter_elec", MeterService()}});
  auto t = As<Controller>(newRoomThermostat(thermostatDevice, meterDevice, "heat", "off"));
  EXPECT_EQ(t->ID(), 4);
  EXPECT_EQ(t->ControllerID(), 4);
  EXPECT_EQ(t->MeterID(), 40);
  EXPECT_EQ(t->MeterAddress(), ServiceAddress(40, "meter_elec"));
  EXPECT_EQ(t->ControllerAddress(), ServiceAddress(4, "thermostat"));
  // An event of the meter has to find its way to the thermostat object, hence the match on the
  // meter's topic and ID as well as on its own.
  EXPECT_TRUE(t->MatchesTopic("pt:j1/mt:evt" + ServiceAddress(40, "meter_elec")));
  EXPECT_TRUE(t->MatchesID(40));

  // Its meter state is the meter device's.
  stateInitializationContext ctx{.clock = base::SystemClock::Instance()};
  // The power is found under device 40 and the mode under device 4, one minute apart, so a value
  // or time taken from the wrong device shows.
  ctx.deviceStates = base::json::Read<prime::State>(R"({"devices":[
    {"id":40,"services":[{"name":"meter_elec","attributes":[{"name":"meter","values":[
      {"ts":"2023-11-14T22:13:00Z","val":350,"props":{"unit":"W"}}]}]}]},
    {"id":4,"services":[{"name":"thermostat","attributes":[{"name":"mode","values":[
      {"ts":"2023-11-14T22:12:00Z","val":"eco"}]}]}]}]})")
                         ->Devices;
  t->initializeState(ctx);
  EXPECT_EQ(t->Power(), 350);
  EXPECT_EQ(t->State(), NewModeStateValue("eco"));
  // The mode was reported at 22:12:00 and kNow is 22:13:20, which makes 80 seconds. The meter's
  // time, 22:13:00, would give 20.
  EXPECT_EQ(t->StateAt(), kNow.Add(-80s));
}

TEST(DeviceKindsTest, ControllerStateSeedsFromTheKindsOwnReport) {
  stateInitializationContext ctx{.clock = base::SystemClock::Instance()};
  // Each device has its report under a different attribute, "state", "binary" or "mode", so a kind
  // that read another kind's report would find nothing and keep the zero time. Charger 8 is left
  // out on purpose.
  ctx.deviceStates = base::json::Read<prime::State>(R"({"devices":[
    {"id":7,"services":[{"name":"chargepoint","attributes":[
      {"name":"state","values":[{"ts":"2023-11-14T22:13:00Z","val":"charging"}]},
      {"name":"max_current","values":[{"ts":"2023-11-14T22:13:00Z","val":16}]}]}]},
    {"id":10,"services":[{"name":"out_bin_switch","attributes":[
      {"name":"binary","values":[{"ts":"2023-11-14T22:13:00Z","val":true}]}]}]},
    {"id":9,"services":[{"name":"water_heater","attributes":[
      {"name":"mode","values":[{"ts":"2023-11-14T22:13:00Z","val":"normal"}]}]}]}]})")
                         ->Devices;
  auto charger = As<LoadBalancingCapableCarCharger>(
      newLoadBalancingCapableCarCharger(Inventory(7, "chargepoint", ChargepointService())));
  auto sw = As<Controller>(newBinarySwitch(Inventory(10, "out_bin_switch", SwitchService())));
  auto boiler =
      As<Controller>(newWaterBoiler(Inventory(9, "water_heater", ModeService()), "normal", "off"));
  // All three are handled as Controller, since seeding and the state times work the same for each
  // kind.
  for (auto d : std::vector<std::shared_ptr<Controller>>{charger, sw, boiler}) {
    // Constructing a device makes no state records; the flag changes only through the call that
    // follows.
    EXPECT_FALSE(d->isStateInitialized());
    d->initializeState(ctx);
    EXPECT_TRUE(d->isStateInitialized());
    EXPECT_EQ(d->StateAt(), kNow.Add(-20s));
    // The seeded report also counts as the last change, so this time equals StateAt and not the
    // moment of seeding.
    EXPECT_EQ(d->LastStateChangeAt(), kNow.Add(-20s));
  }
  EXPECT_EQ(charger->State(), NewStateValue("charging"));
  // Comes from the load-balancing layer's own record, which shows that seeding reaches the last
  // layer of the chain.
  EXPECT_EQ(charger->MaxCurrent(), 16);
  EXPECT_EQ(sw->State(), NewBinaryStateValue(true));
  EXPECT_TRUE(boiler->IsScaledUp());

  // A charger the inventory knows nothing of: type "state", no state, no time, scaled down.
  auto unknown = As<CarCharger>(newCarCharger(Inventory(8, "chargepoint", ChargepointService())));
  // Seeding goes through without an entry for device 8 and leaves the zero value and zero time
  // behind.
  unknown->initializeState(ctx);
  EXPECT_EQ(unknown->State(), NewStateValue(""));
  EXPECT_TRUE(unknown->StateAt().IsZero());
  EXPECT_TRUE(unknown->IsScaledDown());
}

TEST(DeviceKindsTest, EqualityAndInheritance) {
  prime::Device chargerDevice = Inventory(7, "chargepoint", ChargepointService());
  prime::Device switchDevice = Inventory(10, "out_bin_switch", SwitchService());
  prime::Device thermostatDevice = Inventory(8, "thermostat", ModeService());
  // Seeds with an empty inventory: the records exist, which is what inheriting needs, but hold no
  // reports. Only the old object gets this treatment.
  auto initialized = [](std::shared_ptr<Device> d) {
    d->initializeState(stateInitializationContext{.clock = base::SystemClock::Instance()});
    return d;
  };
  // The objects come from functions so that each row builds its own pair. `equal` and `inherits`
  // are separate because a changed device is unequal to the old one and may still take over its
  // state.
  struct Case {
    std::string name;
    std::function<std::shared_ptr<Device>()> old, fresh;
    bool equal, inherits;
  };
  // Inheritance fails only where the class changes, as from charger to load-balancing-capable
  // charger or from meter to thermostat. A new name, capability, category or mode pair only ends
  // equality.
  const std::vector<Case> cases = {
      {"same inventory", [&] { return newCarCharger(chargerDevice); },
       [&] { return newCarCharger(chargerDevice); }, true, true},
      {"renamed", [&] { return newCarCharger(chargerDevice); },
       [&] {
         // The devices are captured by reference, so the change is made on a copy; otherwise it
         // would leak into the rows that follow.
         auto renamed = chargerDevice;
         renamed.Client.Name = "Garage";
         return newCarCharger(renamed);
       },
       false, true},
      {"charger becomes load-balancing-capable", [&] { return newCarCharger(chargerDevice); },
       [&] { return newLoadBalancingCapableCarCharger(chargerDevice); }, false, false},
      {"load-balancing capability changes",
       [&] { return newLoadBalancingCapableCarCharger(chargerDevice); },
       [&] {
         auto more = chargerDevice;
         more.Services["chargepoint"].Props["sup_max_current"] = 16;
         return newLoadBalancingCapableCarCharger(more);
       },
       false, true},
      {"switch becomes a boiler switch", [&] { return newBinarySwitch(switchDevice); },
       [&] {
         auto boiler = switchDevice;
         boiler.Type["type"] = "boiler";
         return newBinarySwitch(boiler);
       },
       false, true},
      {"thermostat modes change",
       [&] { return newRoomThermostat(thermostatDevice, thermostatDevice, "heat", "off"); },
       [&] { return newRoomThermostat(thermostatDevice, thermostatDevice, "heat", "eco"); }, false,
       true},
      {"meter of another type", [&] { return newMeter(thermostatDevice, DeviceTypeMainMeter); },
       [&] { return newMeter(thermostatDevice, DeviceTypePotentialMainMeter); }, false, true},
      {"meter and thermostat", [&] { return newMeter(thermostatDevice, DeviceTypeMainMeter); },
       [&] { return newRoomThermostat(thermostatDevice, thermostatDevice, "heat", "off"); }, false,
       false},
      {"user control recorded on the old object",
       [&] {
         // The manual control time is part of what isEqual compares, so one recorded time is
         // enough to make two otherwise identical switches differ.
         auto d = newBinarySwitch(switchDevice);
         d->SetLastManualControl(kNow);
         return d;
       },
       [&] { return newBinarySwitch(switchDevice); }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto old = initialized(c.old());
    auto fresh = c.fresh();
    EXPECT_EQ(fresh->isEqual(*old), c.equal);
    // Asked from both sides, since the answer must not depend on which object is the older one.
    EXPECT_EQ(old->isEqual(*fresh), c.equal);
    fresh->inheritState(*old);
    // `fresh` was never seeded, so any state it has now must have come from the old object.
    EXPECT_EQ(fresh->isStateInitialized(), c.inherits);
    // Holds in each row, also in the last one, where the old object does have a time: manual
    // control is not passed on.
    EXPECT_TRUE(fresh->LastManualControl().IsZero());
    // Without inheritance `fresh` has no records and would ignore the readings below.
    if (!c.inherits) continue;
    // Shared, not copied: a reading through either object reaches the other.
    As<Meter>(old)->recordPower(1200, kNow, 24h);
    EXPECT_EQ(As<Meter>(fresh)->Power(), 1200);
    // Now the other way round: a timeout counted through the new object has to appear in the old
    // one.
    As<Meter>(fresh)->recordPowerTimeout();
    EXPECT_EQ(As<Meter>(old)->PowerTimeouts(), 1);
  }
}

// Covers the records above the meter: the controller's state and timeout count, the charger's
// offered current and the load-balancing phase mode. Each has its own pointer, so one layer
// missing from the adoptStates chain fails its own line.
TEST(DeviceKindsTest, LoadBalancingStateIsSharedToo) {
  prime::Device chargerDevice = Inventory(7, "chargepoint", ChargepointService());
  auto old = As<LoadBalancingCapableCarCharger>(newLoadBalancingCapableCarCharger(chargerDevice));
  old->initializeState(stateInitializationContext{.clock = base::SystemClock::Instance()});
  auto fresh = As<LoadBalancingCapableCarCharger>(newLoadBalancingCapableCarCharger(chargerDevice));
  fresh->inheritState(*old);
  // Written to the old object only after inheriting, so a copy made at that moment would miss all
  // four values.
  old->recordState(NewStateValue("charging"), kNow);
  old->recordOfferedCurrent(10, kNow);
  old->recordPhaseMode(PhaseMode("NL1"), kNow);
  old->recordControlTimeout();
  EXPECT_EQ(fresh->State(), NewStateValue("charging"));
  EXPECT_EQ(fresh->OfferedCurrent(), 10);
  EXPECT_EQ(fresh->PhaseMode(), PhaseMode("NL1"));
  EXPECT_EQ(fresh->ControlTimeouts(), 1);
}

// The charger is neither seeded nor given an old object, so all its state pointers are null.
// Readings for the meter, controller and load-balancing layers must vanish without a crash.
TEST(DeviceKindsTest, WithoutStateRecordsReadsEmptyAndIgnoresReadings) {
  auto charger = As<LoadBalancingCapableCarCharger>(
      newLoadBalancingCapableCarCharger(Inventory(7, "chargepoint", ChargepointService())));
  charger->recordPower(100, kNow, 24h);
  charger->recordState(NewStateValue("charging"), kNow);
  charger->recordMaxCurrent(16, kNow);
  // Reads come from the empty records. A value other than zero here would mean that a reading had
  // been written into a record shared by all unseeded devices.
  EXPECT_EQ(charger->Power(), 0);
  EXPECT_EQ(charger->State(), StateValue{});
  EXPECT_EQ(charger->MaxCurrent(), 0);
  EXPECT_TRUE(charger->IsScaledDown());
  // Dropped readings must not create records as a side effect, or the device would pass for
  // initialised without ever being seeded.
  EXPECT_FALSE(charger->isStateInitialized());
}

}  // namespace
}  // namespace loadwarden::devicemanager
