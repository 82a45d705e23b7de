/*
 * Runs the extractor over hand-built inventories and checks which devices come out, in which order
 * and covering which ids. The fixtures build services with just the interfaces and properties that
 * the strategies look at, and small helpers alter copies of a device. Most tests go through
 * `Extract`, which makes a new extractor and turns its result into short strings; those that need
 * the objects themselves call `NewExtractor`. Many inventories add a switch service to a device,
 * because a metered switch is the last fallback and so makes an unclaimed device visible in the
 * result.
 */
#include "internal/devicemanager/extractor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/devicemanager/testing/devices.h"

namespace loadwarden::devicemanager {
namespace {

namespace prime = brackenfold::prime;
using ::testing::ElementsAre;
using testing::InventoryDevice;
using testing::InventoryService;
using ::testing::IsEmpty;

// ---- Inventory fixtures ----

prime::Service InventoryMeter(prime::AnyMap props = {{"sup_units", {"W", "kWh"}}}) {
  // The default units include "W", a power unit, so this meter qualifies unless a test passes
  // other properties.
  return InventoryService({"cmd.meter.get_report", "evt.meter.report"}, std::move(props));
}
prime::Service ExtendedMeter(std::vector<std::string> values) {
  // Has no plain meter interfaces, so it can qualify through its extended values alone.
  return InventoryService({"cmd.meter_ext.get_report", "evt.meter_ext.report"},
                          {{"sup_extended_vals", values}});
}
prime::Service Modes(std::vector<std::string> supported) {
  return InventoryService({"cmd.mode.set", "cmd.mode.get_report", "evt.mode.report"},
                          {{"sup_modes", supported}});
}
prime::Service Switch() {
  return InventoryService({"cmd.binary.set", "cmd.binary.get_report", "evt.binary.report"});
}
// `maxCurrent` null leaves "sup_max_current" out.
prime::Service Chargepoint(prime::Any maxCurrent, bool sessions = true,
                           std::vector<std::string> states = {"charging", "ready_to_charge"}) {
  std::vector<std::string> intf = {"cmd.charge.start", "cmd.charge.stop", "cmd.state.get_report",
                                   "evt.state.report"};
  // Without these three interfaces the device can still be a charger, but not a load-balancing
  // one.
  if (sessions)
    intf.insert(intf.end(), {"cmd.current_session.set_current", "cmd.current_session.get_report",
                             "evt.current_session.report"});
  prime::AnyMap props = {{"sup_states", states}};
  // Tells absent from null: a JSON null is stored as a property whose value is null, and only the
  // discarded value leaves the property out.
  if (!maxCurrent.is_discarded()) props["sup_max_current"] = maxCurrent;
  return InventoryService(std::move(intf), std::move(props));
}

std::shared_ptr<const prime::Device> Dev(std::int64_t id, prime::Services services,
                                         std::string adapter = "zigbee") {
  // Type and thing are not set here; tests that depend on them add them through `With` or
  // `InThing`.
  return std::make_shared<prime::Device>(InventoryDevice(id, "d", std::move(services), adapter));
}
std::shared_ptr<const prime::Device> With(std::shared_ptr<const prime::Device> d,
                                          std::function<void(prime::Device&)> change) {
  // Changes a copy, as inventory records are shared and const; the device passed in stays as it
  // was.
  auto copy = std::make_shared<prime::Device>(*d);
  change(*copy);
  return copy;
}
std::shared_ptr<const prime::Device> MainMeter(std::int64_t id) {
  return With(Dev(id, {{"meter_elec", InventoryMeter()}}), [](prime::Device& d) {
    // The type alone is not enough for a main meter; the meter service from `Dev` is needed as
    // well.
    d.Type = {{"type", "meter"}, {"subtype", "main_elec"}};
  });
}
std::shared_ptr<const prime::Device> InThing(std::int64_t thing,
                                             std::shared_ptr<const prime::Device> d) {
  return With(std::move(d), [thing](prime::Device& x) { x.ThingID = thing; });
}

// The order within each list matters: "comfort" wins over "heat", and "off" over "eco", whenever a
// device supports both.
const ExtractorModes kModes = {.ThermostatUpModes = {"comfort", "heat"},
                               .ThermostatDownModes = {"off", "eco"},
                               .WaterHeaterUpModes = {"boost", "normal"},
                               .WaterHeaterDownModes = {"off"}};

// "<type>:<ids>" per device, e.g. "3:10+11" for a thermostat metered by device 11.
std::vector<std::string> Summary(const Devices& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices)
    out.push_back(fmt::format("{}:{}", static_cast<int>(d->Type()), fmt::join(d->IDs(), "+")));
  return out;
}

std::vector<std::string> Extract(const prime::Devices& inventory,
                                 ExtractorConfig cfg = {.Modes = kModes},
                                 std::vector<DeviceType> types = AllDeviceTypes()) {
  // A new extractor per call, so the cases cannot influence one another.
  return Summary(NewExtractor(std::move(cfg), std::move(types))->Extract(inventory));
}

// The modes a mode controller switches between, read from the commands it builds.
std::pair<std::string, std::string> UpDown(const std::shared_ptr<Device>& d) {
  auto c = std::dynamic_pointer_cast<Controller>(d);
  // A device that is no controller gives two empty strings, which fails a comparison with real
  // mode names instead of crashing the test.
  if (!c) return {};
  return {c->requestScaleUp().message->GetStringValue().value_or("?"),
          c->requestScaleDown().message->GetStringValue().value_or("?")};
}

TEST(Extractor, WhitelistAdmitsByAdapterAndProductHash) {
  auto model = [](std::shared_ptr<const prime::Device> d, std::string m) {
    return With(std::move(d), [m](prime::Device& x) { x.Model = m; });
  };
  // Adapters and models are chosen so that each whitelist case picks a different subset: two
  // zigbee devices with unlike models, and one from the other adapter.
  prime::Devices inventory = {
      model(Dev(1, {{"meter_elec", InventoryMeter()}}, "zigbee"), "ZHA-abc123"),
      model(Dev(2, {{"meter_elec", InventoryMeter()}}, "zwave-ad"), "fgwpe-xyz"),
      model(Dev(3, {{"meter_elec", InventoryMeter()}}, "zigbee"), "other"),
  };
  // The plain meters become nothing; a switch service makes each device a switch (type 5).
  for (auto& d : inventory)
    d = With(d, [](prime::Device& x) { x.Services["out_bin_switch"] = Switch(); });

  struct Case {
    std::string name;
    ExtractorWhitelist whitelist;
    std::vector<std::string> want;
  };
  // "xyz" does occur in the model of device 2, but the item names the zigbee adapter, so nothing
  // passes: both conditions belong to the same item. Separate items are alternatives: the first
  // admits device 2 by adapter, the second device 3 because "oth" is in "other".
  for (const auto& c : std::vector<Case>{
           {"empty admits all", {}, {"5:1", "5:2", "5:3"}},
           {"adapter without hashes", {{.Adapter = "zigbee"}}, {"5:1", "5:3"}},
           {"hash as a substring",
            {{.Adapter = "zigbee", .ProductHashes = {"nope", "abc"}}},
            {"5:1"}},
           {"hashes are case-sensitive", {{.Adapter = "zigbee", .ProductHashes = {"ABC"}}}, {}},
           {"hash of another adapter's model",
            {{.Adapter = "zigbee", .ProductHashes = {"xyz"}}},
            {}},
           {"several items",
            {{.Adapter = "zwave-ad"}, {.Adapter = "zigbee", .ProductHashes = {"oth"}}},
            {"5:2", "5:3"}},
           {"adapter compares exactly", {{.Adapter = "Zigbee"}}, {}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Extract(inventory, {.Whitelist = c.whitelist, .Modes = kModes}), c.want);
  }
}

// Most devices here fit more than one strategy or narrowly miss one. The number before the colon
// is the device type: 0 main meter, 1 potential main meter, 2 car charger, 3 thermostat, 4 water
// boiler, 5 switch.
TEST(Extractor, StrategiesClaimInOrderAndGroupTheResult) {
  prime::Devices inventory = {
      Dev(1, {{"meter_elec", InventoryMeter()}, {"out_bin_switch", Switch()}}),
      // thermostat and switch: a thermostat
      Dev(2, {{"meter_elec", InventoryMeter()},
              {"thermostat", Modes({"heat", "off"})},
              {"out_bin_switch", Switch()}}),
      // main meter and switch: the main meter
      With(MainMeter(3), [](prime::Device& d) { d.Services["out_bin_switch"] = Switch(); }),
      // "subtype" and "supported" both: a main meter, not a potential one
      With(MainMeter(4),
           [](prime::Device& d) {
             // Keeps the subtype and adds the capability, so both meter strategies would accept
             // the device and only their order decides.
             d.Type["supported"] = {{"meter", {"main_elec"}}};
           }),
      With(Dev(5, {{"meter_elec", InventoryMeter()}}),
           [](prime::Device& d) {
             d.Type = {{"supported", {{"meter", {"main_elec"}}}}};
           }),
      // "subtype" of another JSON type counts as absent
      With(Dev(6, {{"meter_elec", InventoryMeter()}}),
           [](prime::Device& d) {
             d.Type = {{"type", "meter"}, {"subtype", {"main_elec"}}};
           }),
      Dev(7, {{"meter_elec", InventoryMeter()}, {"chargepoint", Chargepoint(32)}}),
      Dev(8, {{"meter_elec", InventoryMeter()}, {"water_heater", Modes({"normal", "off"})}}),
      // a main meter without an electricity meter is nothing
      With(MainMeter(9), [](prime::Device& d) { d.Services.erase("meter_elec"); }),
  };
  // Device 1 comes first in the inventory but last here, as switches are the last strategy. Device
  // 2 shows its id twice because it is its own meter. Devices 6 and 9 are missing: the subtype of
  // 6 is an array instead of a string, and 9 has lost its meter.
  EXPECT_THAT(Extract(inventory), ElementsAre("3:2+2", "0:3", "0:4", "1:5", "2:7", "4:8", "5:1"));
  // Without the thermostat strategy, device 2 is left to the switch strategy.
  EXPECT_THAT(Extract(inventory, {.Modes = kModes},
                      {DeviceTypeMainMeter, DeviceTypePotentialMainMeter, DeviceTypeBinarySwitch}),
              ElementsAre("0:3", "0:4", "1:5", "5:1", "5:2"));
}

TEST(Extractor, TwoMainMetersInInventoryOrder) {
  // Several main meters are all kept, and they are not sorted by id: 12 stays ahead of 4.
  EXPECT_THAT(Extract({MainMeter(12), MainMeter(4)}), ElementsAre("0:12", "0:4"));
}

TEST(Extractor, ThermostatBorrowsTheMeterOfItsThing) {
  // The default modes satisfy `kModes`, so only the missing meter can stand in the way of a
  // thermostat.
  auto unmetered = [](std::int64_t id, std::vector<std::string> modes = {"heat", "off"}) {
    return Dev(id, {{"thermostat", Modes(std::move(modes))}});
  };
  // The switch service makes a claim observable: a meter nobody borrowed appears as "5:<id>", a
  // borrowed one does not.
  auto meter = [](std::int64_t id) {
    return Dev(id, {{"meter_elec", InventoryMeter()}, {"out_bin_switch", Switch()}});
  };
  struct Case {
    std::string name;
    prime::Devices inventory;
    std::vector<std::string> want;
  };
  // In the sharing case thermostat 11 claims 10 as well, yet 12 still finds it, because lending
  // ignores claims. In the next case 20 belongs to another thing and 21 precedes 22, so 21 is
  // borrowed while 20 and 22 become switches. In the cases without a shared thing, thermostat 11
  // has no meter to use and is dropped.
  for (const auto& c : std::vector<Case>{
           {"the meter device is claimed with it",
            {InThing(1, meter(10)), InThing(1, unmetered(11))},
            {"3:11+10"}},
           {"two thermostats share one meter device",
            {InThing(1, unmetered(11)), InThing(1, unmetered(12)), InThing(1, meter(10))},
            {"3:11+10", "3:12+10"}},
           {"the first metered device of the thing",
            {InThing(2, meter(20)), InThing(1, meter(21)), InThing(1, meter(22)),
             InThing(1, unmetered(11))},
            {"3:11+21", "5:20", "5:22"}},
           {"no thing, no meter", {meter(10), unmetered(11)}, {"5:10"}},
           {"a meter of another thing",
            {InThing(2, meter(10)), InThing(1, unmetered(11))},
            {"5:10"}},
           {"no down mode: not a thermostat, its id stays free",
            {With(InThing(1, unmetered(11, {"heat"})),
                  [](prime::Device& d) {
                    // With its own meter, only the modes can fail: {"heat"} holds neither "off"
                    // nor "eco". The strategy declines without claiming, and the switch strategy
                    // then takes device 11.
                    d.Services["meter_elec"] = InventoryMeter();
                    d.Services["out_bin_switch"] = Switch();
                  })},
            {"5:11"}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Extract(c.inventory), c.want);
  }
}

// The devices list their modes in an order unlike the preferences, so taking the device's first
// match would give a wrong answer.
TEST(Extractor, ModesAreTheFirstPreferredThatTheDeviceSupports) {
  prime::Devices inventory = {
      Dev(1, {{"meter_elec", InventoryMeter()},
              {"thermostat", Modes({"eco", "heat", "comfort", "off"})}}),
      Dev(2,
          {{"meter_elec", InventoryMeter()}, {"water_heater", Modes({"normal", "off", "boost"})}}),
  };
  auto devices = NewExtractor({.Modes = kModes}, AllDeviceTypes())->Extract(inventory);
  // Stops the test here on a wrong count, since the lines below index into the list.
  ASSERT_EQ(devices.size(), 2u);
  // Device 1 lists "eco" before "off" and "heat" before "comfort"; the configured order overrules
  // both.
  EXPECT_EQ(UpDown(devices[0]), (std::pair<std::string, std::string>("comfort", "off")));
  EXPECT_EQ(UpDown(devices[1]), (std::pair<std::string, std::string>("boost", "off")));

  // Without configured modes no thermostat and no water boiler is ever extracted.
  EXPECT_THAT(Extract(inventory, {}), IsEmpty());
  // A device supporting no down mode of the list is not that kind.
  EXPECT_THAT(Extract(inventory, {.Modes = {.ThermostatUpModes = {"heat"},
                                            .ThermostatDownModes = {"frost"},
                                            .WaterHeaterUpModes = {"normal"},
                                            .WaterHeaterDownModes = {"off"}}}),
              ElementsAre("4:2"));
}

TEST(Extractor, ElectricityMeterQualification) {
  // With a working switch added, whether the device is extracted depends on its electricity meter
  // alone.
  auto switchWith = [](std::int64_t id, prime::Services meters) {
    meters["out_bin_switch"] = Switch();
    return Dev(id, std::move(meters));
  };
  struct Case {
    std::string name;
    prime::Services services;
    bool qualifies;
  };
  // A list mixing texts and numbers counts as no unit list at all, so {"kWh", 5} qualifies
  // although {"kWh"} does not. The case with both report kinds fails the plain check on its units
  // and passes through "p_import".
  for (const auto& c : std::vector<Case>{
           {"plain report without units", {{"meter_elec", InventoryMeter({})}}, true},
           {"plain report in kW", {{"meter_elec", InventoryMeter({{"sup_units", {"kW"}}})}}, true},
           {"plain report of energy units only",
            {{"meter_elec", InventoryMeter({{"sup_units", {"kWh"}}})}},
            false},
           {"units not a list of texts",
            {{"meter_elec", InventoryMeter({{"sup_units", {"kWh", 5}}})}},
            true},
           {"energy units but extended power",
            {{"meter_elec",
              InventoryService({"cmd.meter.get_report", "evt.meter.report",
                                "cmd.meter_ext.get_report", "evt.meter_ext.report"},
                               {{"sup_units", {"kWh"}}, {"sup_extended_vals", {"p_import"}}})}},
            true},
           {"extended without power", {{"meter_elec", ExtendedMeter({"e_import", "i1"})}}, false},
           {"report without its request",
            {{"meter_elec", InventoryService({"evt.meter.report"})}},
            false},
           {"no meter service", {}, false},
       }) {
    SCOPED_TRACE(c.name);
    // Only the number of devices is compared: one if the meter qualifies, none if not.
    EXPECT_EQ(Extract({switchWith(1, c.services)}).size(), c.qualifies ? 1u : 0u);
  }
}

TEST(Extractor, ChargerKinds) {
  auto charger = [](std::int64_t id, prime::Service cp) {
    return Dev(id, {{"meter_elec", InventoryMeter()}, {"chargepoint", std::move(cp)}});
  };
  // Device 1 has both things load balancing needs, the session interfaces and a maximum current.
  // Devices 2 to 4 each lack one of them and fall back to the plain kind instead of being dropped.
  auto inventory = prime::Devices{
      charger(1, Chargepoint(32)),
      charger(2, Chargepoint(nullptr)),                         // null: plain
      charger(3, Chargepoint(prime::Any::value_t::discarded)),  // absent: plain
      charger(4, Chargepoint(16, /*sessions=*/false)),          // no session interfaces: plain
      charger(5, Chargepoint(16, true, {"ready_to_charge"})),   // cannot report charging: none
  };
  auto devices = NewExtractor({.Modes = kModes}, AllDeviceTypes())->Extract(inventory);
  EXPECT_THAT(Summary(devices), ElementsAre("2:1", "2:2", "2:3", "2:4"));
  // Both kinds of charger share type 2, so the summary cannot tell them apart; the cast looks at
  // the class of the object.
  std::vector<bool> balancing;
  for (const auto& d : devices)
    balancing.push_back(std::dynamic_pointer_cast<LoadBalancingCapableCarCharger>(d) != nullptr);
  // The positions stand for devices 1 to 4; device 5 was never extracted.
  EXPECT_THAT(balancing, ElementsAre(true, false, false, false));
}

// Pins the exact text, so a renamed key or a changed key order fails even though writing and
// reading would still agree with each other.
TEST(Extractor, WhitelistJsonForm) {
  ExtractorWhitelist list = {{.Adapter = "zigbee"},
                             {.Adapter = "zwave-ad", .ProductHashes = {"a1", "b2"}}};
  auto text = base::json::Write(list);
  ASSERT_TRUE(text);
  // The first item has no hashes, and its "product_hashes" key is left out instead of being
  // written as an empty list.
  EXPECT_EQ(*text, R"([{"adapter":"zigbee"},{"adapter":"zwave-ad","product_hashes":["a1","b2"]}])");
  auto back = base::json::Read<ExtractorWhitelist>(*text);
  ASSERT_TRUE(back);
  // Reading must turn the omitted key back into an empty list, or the first item would not compare
  // equal.
  EXPECT_EQ(*back, list);
}

}  // namespace
}  // namespace loadwarden::devicemanager
