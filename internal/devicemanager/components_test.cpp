/*
 * Exercises the component records by building small inventory devices with the testing helpers,
 * passing them to the construction functions and comparing the results. No command is sent: the
 * meter test inspects the request a record returns and calls its wait filter directly with
 * hand-made events. Most tests run on one thread, while the manual control test adds a writer
 * thread to check the lock in the identity record.
 */
#include "internal/devicemanager/components.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/devicemanager/events.h"
#include "internal/devicemanager/testing/devices.h"

namespace loadwarden::devicemanager {
namespace {

namespace prime = brackenfold::prime;
using ampwise::series::DirectionImport;
using testing::InventoryDevice;
using testing::InventoryService;
using testing::MeterService;
using testing::ServiceAddress;

TEST(BaseComponentTest, NameIsClientNameElseAliasElseModel) {
  struct Case {
    std::optional<std::string> client;
    std::string alias, model, name;
  };
  // An empty client name still wins over the alias, so the second case expects "". Only an absent
  // client name falls through to the alias, and an empty alias then falls through to the model.
  for (const auto& c :
       {Case{"Garage", "Alias", "M1", "Garage"}, Case{"", "Alias", "M1", ""},
        Case{std::nullopt, "Alias", "M1", "Alias"}, Case{std::nullopt, "", "M1", "M1"}}) {
    SCOPED_TRACE(c.name);
    prime::Device d = InventoryDevice(1, "", {{"meter_elec", MeterService()}});
    // The name fields are overwritten here so that each case controls all three sources.
    d.Client.Name = c.client;
    d.ModelAlias = c.alias;
    d.Model = c.model;
    EXPECT_EQ(newBaseComponent(DeviceTypeMainMeter, DeviceCategoryMetering, d, {}).Name(), c.name);
  }
}

TEST(BaseComponentTest, FoldsInAdditionalDevices) {
  prime::Device thermostat = InventoryDevice(
      10, "Hall", {{"thermostat", testing::ModeService()}, {"sensor_temp", InventoryService({})}},
      "zwave-ad");
  prime::Device meter = InventoryDevice(11, "Hall meter", {{"meter_elec", MeterService()}});
  // The thermostat is the main device, so its id, name and adapter are used, and the meter adds
  // only an id and an address.
  auto b = newBaseComponent(DeviceTypeRoomThermostat, DeviceCategoryHeating, thermostat, {&meter});

  EXPECT_EQ(b.ID(), 10);
  EXPECT_EQ(b.IDs(), (std::vector<std::int64_t>{10, 11}));
  EXPECT_TRUE(b.MatchesID(10));
  EXPECT_TRUE(b.MatchesID(11));
  EXPECT_FALSE(b.MatchesID(12));
  EXPECT_EQ(b.Adapter(), "zwave-ad");
  EXPECT_EQ(b.Type(), DeviceTypeRoomThermostat);
  EXPECT_EQ(b.Category(), "heating");
  // The order is that of the address texts, in which the service name decides before the device
  // number. Device 11's meter_elec therefore comes ahead of device 10's sensor_temp and
  // thermostat, although 10 is the main device.
  EXPECT_EQ(b.Addresses(), (std::vector<std::string>{ServiceAddress(11, "meter_elec"),
                                                     ServiceAddress(10, "sensor_temp"),
                                                     ServiceAddress(10, "thermostat")}));
  // An event topic of either folded-in device must lead back to this one record.
  for (const auto& a : b.Addresses()) EXPECT_TRUE(b.MatchesTopic("pt:j1/mt:evt" + a)) << a;
  EXPECT_TRUE(b.LastManualControl().IsZero());

  // A thermostat that meters itself is folded in twice.
  auto self =
      newBaseComponent(DeviceTypeRoomThermostat, DeviceCategoryHeating, thermostat, {&thermostat});
  EXPECT_EQ(self.IDs(), (std::vector<std::int64_t>{10, 10}));
  // Two services counted twice: duplicates are kept, which does no harm to matching.
  EXPECT_EQ(self.Addresses().size(), 4u);
}

TEST(BaseComponentTest, MatchesTopicsThatEndWithAnAddress) {
  prime::Device d = InventoryDevice(5, "Switch", {{"out_bin_switch", testing::SwitchService()}});
  // Assigned straight into the map, so nothing gives this service an address and the record picks
  // up an empty one.
  d.Services["meter_elec"] = MeterService();  // a service without an address
  auto b = newBaseComponent(DeviceTypeBinarySwitch, DeviceCategoryOther, d, {});
  const std::string address = ServiceAddress(5, "out_bin_switch");

  // The empty address stays in the list, so the record still compares as before.
  EXPECT_EQ(b.Addresses(), (std::vector<std::string>{"", address}));
  struct Case {
    std::string topic;
    bool matches;
  };
  // The prefix is optional, but the address must be complete and at the very end: an added "/x" or
  // a missing first character breaks the match. The last two topics, another device's meter and
  // the empty topic, would match if the empty address were compared like the rest.
  for (const auto& [topic, matches] :
       {Case{"pt:j1/mt:evt" + address, true}, Case{address, true},
        Case{"pt:j1/mt:evt" + address + "/x", false}, Case{address.substr(1), false},
        Case{"pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:9_0", false}, Case{"", false}}) {
    SCOPED_TRACE(topic);
    EXPECT_EQ(b.MatchesTopic(topic), matches);
  }
}

TEST(BaseComponentTest, EqualityIncludesTheLastManualControl) {
  prime::Device d = InventoryDevice(5, "Switch", {{"out_bin_switch", testing::SwitchService()}});
  auto a = newBaseComponent(DeviceTypeBinarySwitch, DeviceCategoryOther, d, {});
  auto b = newBaseComponent(DeviceTypeBinarySwitch, DeviceCategoryOther, d, {});
  // Neither record has had a manual control, so both hold the same unset time.
  EXPECT_TRUE(a.isEqual(b));
  a.SetLastManualControl(base::Time::Unix(1'700'000'000));
  EXPECT_EQ(a.LastManualControl(), base::Time::Unix(1'700'000'000));
  EXPECT_FALSE(a.isEqual(b));
  // This new record has an unset time, as b does, so the category alone makes the two differ.
  EXPECT_FALSE(
      newBaseComponent(DeviceTypeBinarySwitch, DeviceCategoryWaterHeating, d, {}).isEqual(b));
}

// A writer alternates between two times while this thread reads; each read must give one of the
// two in full.
TEST(BaseComponentConcurrency, ManualControlIsNeverReadHalfWritten) {
  prime::Device d = InventoryDevice(5, "Switch", {{"out_bin_switch", testing::SwitchService()}});
  auto b = newBaseComponent(DeviceTypeBinarySwitch, DeviceCategoryOther, d, {});
  // The two times differ in both seconds and nanoseconds, so a mix of their parts would equal
  // neither.
  const base::Time first = base::Time::Unix(1'000, 1);
  const base::Time second = base::Time::Unix(2'000'000'000, 999'999'999);
  // Set before the writer starts; otherwise the first read could return the unset time and fail
  // the assertion.
  b.SetLastManualControl(first);
  // Declared after b, so it is joined before b is destroyed, even when a failed assertion leaves
  // the test early.
  std::jthread writer([&] {
    for (int i = 0; i < 5000; ++i) b.SetLastManualControl(i % 2 ? first : second);
  });
  for (int i = 0; i < 5000; ++i) {
    base::Time t = b.LastManualControl();
    ASSERT_TRUE(t == first || t == second);
  }
}

// What each metering configuration supports and how each report is asked for.
TEST(MeterComponentTest, CapabilitiesAndReportRequests) {
  const std::vector<std::string> plain = {"cmd.meter.get_report", "evt.meter.report"};
  const std::vector<std::string> extended = {"cmd.meter_ext.get_report", "evt.meter_ext.report"};
  auto both = plain;
  both.insert(both.end(), extended.begin(), extended.end());
  // The parts of a command that vary between report kinds; topic, service and value type are
  // checked separately below.
  struct Request {
    std::string type;
    trelkit::AnyValue value;
  };
  // An absent request means two things at once: the matching Supports function returns false and
  // the request function returns nothing.
  struct Case {
    std::string name;
    std::vector<std::string> intf;
    prime::AnyMap props;
    std::optional<Request> power, energy, amperage;
    std::vector<std::string> phases;
  };
  // Power is measured even when no unit is known, so the request goes out with an empty unit;
  // energy in the same situation has no request.
  const Request kPlainEmpty{"cmd.meter.get_report", std::string()};
  // The cases vary which interfaces are offered and what the properties list. With both reports,
  // power and amperage use the extended one, while energy falls back to the plain one because
  // e_import is not listed. In the extended-only case sup_units is ignored, so its "W" does not
  // make power measurable. The last case lists i2 and i3 without i1, which fills the phases but
  // gives no amperage request.
  const std::vector<Case> cases = {
      {"plain with units",
       plain,
       {{"sup_units", {"V", "kW", "W", "kWh"}}},
       Request{"cmd.meter.get_report", std::string("kW")},
       Request{"cmd.meter.get_report", std::string("kWh")},
       std::nullopt,
       {}},
      {"plain without units", plain, {}, kPlainEmpty, std::nullopt, std::nullopt, {}},
      {"plain with units not a list",
       plain,
       {{"sup_units", "W"}},
       kPlainEmpty,
       std::nullopt,
       std::nullopt,
       {}},
      {"half of the plain report",
       {"cmd.meter.get_report"},
       {{"sup_units", {"W", "kWh"}}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {}},
      {"both, extended power",
       both,
       {{"sup_units", {"W", "kWh"}}, {"sup_extended_vals", {"p_import", "i1", "i3"}}},
       Request{"cmd.meter_ext.get_report", trelkit::StrArray{"p_import"}},
       Request{"cmd.meter.get_report", std::string("kWh")},
       Request{"cmd.meter_ext.get_report", trelkit::StrArray{"i1", "i3"}},
       {"i1", "i3"}},
      {"extended only",
       extended,
       {{"sup_units", {"W"}}, {"sup_extended_vals", {"i3", "e_import", "i2", "i1"}}},
       std::nullopt,
       Request{"cmd.meter_ext.get_report", trelkit::StrArray{"e_import"}},
       Request{"cmd.meter_ext.get_report", trelkit::StrArray{"i1", "i2", "i3"}},
       {"i1", "i2", "i3"}},
      {"extended phases without i1",
       extended,
       {{"sup_extended_vals", {"i2", "i3"}}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"i2", "i3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prime::Device d =
        InventoryDevice(7, "Meter", {{"meter_elec", InventoryService(c.intf, c.props)}});
    meterComponent m = newMeterComponent(d);
    EXPECT_EQ(m.MeterID(), 7);
    EXPECT_EQ(m.MeterAddress(), ServiceAddress(7, "meter_elec"));
    EXPECT_EQ(m.SupportsPowerMeasurement(), c.power.has_value());
    EXPECT_EQ(m.SupportsEnergyMeasurement(), c.energy.has_value());
    EXPECT_EQ(m.SupportsAmperageMeasurement(), c.amperage.has_value());
    // Checked apart from amperage support, because phases may be recorded where amperage is not
    // supported.
    EXPECT_EQ(brackenfold::adapter::service::numericmeter::Strings(
                  m.SupportedAmperageMeasurementPhases()),
              c.phases);

    struct Check {
      std::optional<commandContext> got;
      // Refers into the current case, which outlives the inner loop.
      const std::optional<Request>& want;
      // The unit of the update event the filter should accept, not the unit in the command: the
      // first case asks for "kW" yet waits for a "W" update.
      std::string unit;
    };
    for (const auto& [got, want, unit] : {Check{m.requestPowerReport(), c.power, "W"},
                                          Check{m.requestEnergyReport(), c.energy, "kWh"},
                                          Check{m.requestAmperageReport(), c.amperage, "A"}}) {
      SCOPED_TRACE(unit);
      // Stops on a mismatch, so that want is known to be set wherever got is dereferenced below.
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!got) continue;
      EXPECT_EQ(got->topic, "pt:j1/mt:cmd" + ServiceAddress(7, "meter_elec"));
      EXPECT_EQ(got->message->Type, want->type);
      EXPECT_EQ(got->message->Service, "meter_elec");
      // The value type text must agree with what the value really holds: a unit is a string, a
      // list of readings a str_array.
      EXPECT_EQ(got->message->ValueType,
                std::holds_alternative<std::string>(want->value) ? "string" : "str_array");
      EXPECT_EQ(got->message->Value, want->value);
      EXPECT_TRUE(got->message->Properties.IsAbsent());
      EXPECT_FALSE(got->message->Tags.has_value());
      EXPECT_TRUE(got->message->ResponseToTopic.empty());
      // The filter accepts meter 7 with the expected unit. The next three checks each change one
      // thing: another meter's id, another unit, and the main meter's own event kind in place of
      // this one.
      EXPECT_TRUE(got->waitFor(newMeasurementUpdateEvent(7, unit, DirectionImport)));
      EXPECT_FALSE(got->waitFor(newMeasurementUpdateEvent(8, unit, DirectionImport)));
      // Picks a unit that differs from the expected one: kWh when waiting for W, and W when
      // waiting for kWh or A.
      EXPECT_FALSE(
          got->waitFor(newMeasurementUpdateEvent(7, unit == "W" ? "kWh" : "W", DirectionImport)));
      EXPECT_FALSE(got->waitFor(newMainMeterMeasurementUpdateEvent(unit, DirectionImport)));
    }
  }
}

TEST(ChargerComponentTest, CapabilitiesFromTheChargepointService) {
  prime::Device d = InventoryDevice(7, "Charger", {{"chargepoint", testing::ChargepointService()}});
  // The expected values below are those that testing::ChargepointService supplies, so changing
  // that helper affects this test.
  auto c = newLoadBalancingCapableCarChargerComponent(d);
  EXPECT_TRUE(c.SupportsAdjustingPhaseMode());
  EXPECT_EQ(c.SupportedPhaseModes(),
            (std::vector<PhaseMode>{PhaseMode("NL1"), PhaseMode("NL1L2L3")}));
  EXPECT_EQ(c.SupportedMaxCurrent(), 32);
  EXPECT_EQ(c.GridType(), GridType("TN"));
  EXPECT_EQ(c.Phases(), 3);

  // Two of the three phase mode interfaces, and properties that are absent or do not convert.
  d.Services["chargepoint"] = InventoryService({"cmd.phase_mode.set", "evt.phase_mode.report"},
                                               {{"sup_max_current", "lots"}, {"phases", 1.5}});
  // With one interface missing, phase mode adjustment is off. The text "lots" and the fraction 1.5
  // both read as 0 and are not rounded or rejected with an error, so the record equals a default
  // one.
  auto bare = newLoadBalancingCapableCarChargerComponent(d);
  EXPECT_EQ(bare, loadBalancingCapableCarChargerComponent{});
}

TEST(ComponentsTest, CommandTopicAndTypes) {
  // The address begins with a slash, which is what separates it from the "mt:cmd" part.
  EXPECT_EQ(commandTopic("/rt:dev/rn:zigbee/ad:1/sv:chargepoint/ad:7_0"),
            "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:chargepoint/ad:7_0");
  // Written as numbers rather than names, so that this pins the numeric value of each type as well
  // as the order of the list.
  EXPECT_EQ(AllDeviceTypes(),
            (std::vector<DeviceType>{DeviceType(0), DeviceType(1), DeviceType(2), DeviceType(3),
                                     DeviceType(4), DeviceType(5)}));
  EXPECT_EQ(DeviceCategories({DeviceCategoryHeating, DeviceCategoryOther}).Strings(),
            (std::vector<std::string>{"heating", "other"}));
}

}  // namespace
}  // namespace loadwarden::devicemanager
