/*
 * Reads literal JSON into the inventory and state records and checks the lookups, filters and
 * written text that come out. The device tests mostly go through two helpers that record a failed
 * read and return an empty record, so later checks still run; the other tests call the reader
 * directly and assert success before using the record. Two shared constants hold the larger
 * documents, one for the device lookups and one for the attribute lookups. Each test builds its
 * own records, so their order does not matter.
 */
#include "brackenfold/prime/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brackenfold::prime {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Devices ReadDevices(std::string_view json) {
  auto devices = base::json::Read<Devices>(json);
  // The streamed part is evaluated only when the check fails, so error() is not touched on a
  // successful read.
  EXPECT_TRUE(devices.has_value()) << devices.error().Text();
  return devices.value_or(Devices{});
}

Device ReadDevice(std::string_view json) {
  auto d = base::json::Read<Device>(json);
  EXPECT_TRUE(d.has_value()) << d.error().Text();
  return d.value_or(Device{});
}

// A charger as the central service lists it: member names in mixed case, a null service and
// members the record does not know.
constexpr std::string_view kCharger = R"({
  "ID": 7, "Model": "zap.go", "modelAlias": "", "thing": 3, "room": null,
  "client": {"name": "Garage charger"},
  "trel": {"adapter": "zigbee", "address": "12"},
  "type": {"type": "chargepoint", "subtype": "car", "supported": {"chargepoint": ["car", 5]}},
  "unknown": {"deep": [1, 2]},
  "services": {
    "chargepoint": {"addr": "/rt:dev/rn:zigbee/ad:1/sv:chargepoint/ad:12_0", "enabled": true,
                    "intf": ["cmd.charge.start", "cmd.charge.stop", "evt.state.report"],
                    "props": {"sup_phase_modes": ["NL1", "NL1L2L3"], "phases": 3,
                              "grid_type": "TN", "bad": "x", "nothing": null}},
    "meter_elec": {"addr": "/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:12_0", "intf": []},
    "broken": null
  }
})";

TEST(DeviceRecord, ReadsTheCentralServicesForm) {
  Device d = ReadDevice(kCharger);
  // This document writes "ID" and "Model" where the tests below write "id" and "model"; both
  // spellings must fill the same members.
  EXPECT_EQ(d.ID, 7);
  EXPECT_EQ(d.Model, "zap.go");
  EXPECT_EQ(d.GetThingID(), 3);
  // A null room leaves the optional empty and the getter turns that into 0, so only has_value
  // tells "no room" from a room numbered 0.
  EXPECT_EQ(d.GetRoomID(), 0);
  EXPECT_FALSE(d.Room.has_value());
  EXPECT_EQ(d.TREL.Adapter, "zigbee");
  // The null service is not kept, so nothing can read it.
  EXPECT_EQ(d.Services.size(), 2u);
  EXPECT_FALSE(d.HasService("broken"));
  EXPECT_EQ(d.GetService("broken"), nullptr);
  EXPECT_TRUE(d.Services.at("chargepoint").Enabled);
}

TEST(DeviceRecord, Lookups) {
  Device d = ReadDevice(kCharger);
  // The client's name wins over the model "zap.go".
  EXPECT_EQ(d.GetName(), "Garage charger");
  EXPECT_EQ(d.GetType(), "chargepoint");
  EXPECT_EQ(d.GetSubType(), "car");
  EXPECT_TRUE(d.SupportsSubType("chargepoint", "car"));
  // The supported list is ["car", 5]. The number neither fails the read nor matches the text "5",
  // and "car" beside it is still found.
  EXPECT_FALSE(d.SupportsSubType("chargepoint", "5"));
  EXPECT_FALSE(d.SupportsSubType("meter", "car"));

  // An empty list asks only whether the service exists: true here, false for "thermostat" below.
  // Otherwise each listed interface must be present, in whatever order, so one unknown name makes
  // the answer false.
  EXPECT_TRUE(d.HasInterfaces("chargepoint", {}));
  EXPECT_TRUE(d.HasInterfaces("chargepoint", {"cmd.charge.stop", "cmd.charge.start"}));
  EXPECT_FALSE(d.HasInterfaces("chargepoint", {"cmd.charge.start", "cmd.phase_mode.set"}));
  EXPECT_FALSE(d.HasInterfaces("thermostat", {}));

  EXPECT_THAT(d.GetServicePropertyStrings("chargepoint", "sup_phase_modes"),
              ElementsAre("NL1", "NL1L2L3"));
  EXPECT_EQ(d.GetServicePropertyInteger("chargepoint", "phases"), 3);
  EXPECT_EQ(d.GetServicePropertyString("chargepoint", "grid_type"), "TN");
  // Missing, null and mistyped properties read as zero.
  EXPECT_EQ(d.GetServicePropertyInteger("chargepoint", "bad"), 0);
  EXPECT_EQ(d.GetServicePropertyInteger("chargepoint", "absent"), 0);
  EXPECT_EQ(d.GetServicePropertyString("meter_elec", "grid_type"), "");
  // A null property still counts as present, so the lookup returns a pointer, while reading it
  // into a target reports false. A non-null pointer therefore does not promise a usable value.
  EXPECT_NE(d.GetServiceProperty("chargepoint", "nothing"), nullptr);
  std::string target = "kept";
  EXPECT_FALSE(d.GetServicePropertyObject("chargepoint", "nothing", target));
  EXPECT_EQ(d.GetServiceProperty("thermostat", "phases"), nullptr);

  // The dropped null service adds no address, and the order of the two is checked as well.
  EXPECT_THAT(d.GetAddresses(), ElementsAre("/rt:dev/rn:zigbee/ad:1/sv:chargepoint/ad:12_0",
                                            "/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:12_0"));
  // The topic carries "pt:j1/mt:evt" ahead of the service's address and still matches; the one
  // below differs only in its last number, 13 for 12, and must not.
  EXPECT_TRUE(d.MatchesTopic("pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:12_0"));
  EXPECT_FALSE(d.MatchesTopic("pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:13_0"));
}

// The name comes from the client when it gives one, even an empty one, then from a non-empty
// alias, then from the model. The third case shows the first rule: the result is "" and not "m".
// The first three cases have no services, so no topic matches them.
TEST(DeviceRecord, NameAndTopicEdges) {
  struct Case {
    std::string_view json;
    std::string_view name;
    bool matches_any_topic;
  };
  for (const auto& c : {
           Case{R"({"model":"m","modelAlias":"alias"})", "alias", false},
           Case{R"({"model":"m","modelAlias":""})", "m", false},
           Case{R"({"model":"m","client":{"name":""}})", "", false},
           // A service without address matches every topic.
           Case{R"({"model":"m","services":{"x":{"intf":[]}}})", "m", true},
       }) {
    SCOPED_TRACE(c.json);
    Device d = ReadDevice(c.json);
    EXPECT_EQ(d.GetName(), c.name);
    EXPECT_EQ(d.MatchesTopic("pt:j1/mt:evt/anything"), c.matches_any_topic);
  }
}

TEST(DeviceList, NullEntriesAreDroppedAndLookupsKeepOrder) {
  Devices devices = ReadDevices(R"([
    {"id": 1, "thing": 10, "services": {"a": {"addr": "/sv:a/ad:1"}}},
    null,
    {"id": 2, "thing": 10, "services": {"a": {"addr": "/sv:a/ad:2"}}},
    {"id": 3},
    null
  ])");
  // Five entries less two nulls leave three. The checks below dereference what the lookups find,
  // so a wrong count ends the test here.
  ASSERT_EQ(devices.size(), 3u);
  auto ids = [](const Devices& list) {
    std::vector<std::int64_t> out;
    for (const auto& d : list) out.push_back(d->ID);
    return out;
  };
  EXPECT_THAT(ids(FilterByThingID(devices, 10)), ElementsAre(1, 2));
  // Device 3 names no thing, and asking for thing 0 must not find it: an absent thing is not thing
  // 0.
  EXPECT_THAT(FilterByThingID(devices, 0), IsEmpty());
  // The result follows the list's order and not that of the ids. Device 1 matches once, device 2
  // twice because 2 is asked for twice, and 9 matches nothing, which gives 1, 2, 2.
  EXPECT_THAT(ids(FilterByIDs(devices, {2, 1, 2, 9})), ElementsAre(1, 2, 2));
  EXPECT_EQ(FindByID(devices, 3)->ID, 3);
  EXPECT_EQ(FindByID(devices, 4), nullptr);
  EXPECT_EQ(FindByTopic(devices, "pt:j1/mt:evt/sv:a/ad:2")->ID, 2);
  // Device 3 has no service, so no topic finds it.
  EXPECT_EQ(FindByTopic(devices, "pt:j1/mt:evt/sv:b/ad:1"), nullptr);
}

TEST(InventoryRecords, ReadFailuresNameTheMember) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // Numbers are read strictly: the text "7" is not converted and 7.5 is not cut to 7. Unlike a
  // null entry, which is dropped, one bad element fails the whole list.
  for (const auto& c : {
           Case{R"([{"id": "7"}])", "element 0"},
           Case{R"([{"id": 7.5}])", "int64"},
           Case{R"({"id": 1})", "array"},
       }) {
    SCOPED_TRACE(c.json);
    auto d = base::json::Read<Devices>(c.json);
    ASSERT_FALSE(d.has_value());
    EXPECT_THAT(d.error().Text(), ::testing::HasSubstr(c.error));
  }
}

TEST(InventoryRecords, ShortcutsAndTimersKeyByIdAndCapitalisedMembers) {
  // The JSON member "attribute" fills Action.Device, and its text keys become integer ids, so "12"
  // is looked up as 12. Writing turns them back into text, and a key such as "x1" that is no
  // number fails the read.
  auto shortcut = base::json::Read<Shortcut>(
      R"({"id": 4, "action": {"attribute": {"12": {"power": "on"}}, "room": {"3": {}}}})");
  ASSERT_TRUE(shortcut.has_value()) << shortcut.error().Text();
  ASSERT_TRUE(shortcut->Action.Device.contains(12));
  EXPECT_EQ(shortcut->Action.Device.at(12).at("power"), "on");
  EXPECT_TRUE(shortcut->Action.Room.contains(3));
  EXPECT_EQ(*base::json::Write(shortcut->Action),
            R"({"attribute":{"12":{"power":"on"}},"room":{"3":{}}})");
  EXPECT_FALSE(base::json::Read<Shortcut>(R"({"action": {"attribute": {"x1": {}}}})").has_value());

  for (std::string_view key : {"Action", "action"}) {
    SCOPED_TRACE(key);
    // Doubled braces are fmt's escape for single ones; only the lone {} takes the key.
    auto timer = base::json::Read<Timer>(fmt::format(
        R"({{"id": 2, "{}": {{"Type": "mode", "Mode": "away", "Shortcut": 4}}}})", key));
    ASSERT_TRUE(timer.has_value()) << timer.error().Text();
    EXPECT_EQ(timer->Action.Mode, "away");
    EXPECT_EQ(timer->Action.Shortcut, 4);
  }
}

TEST(InventoryRecords, EmptyMembersAreLeftOutWhenWritten) {
  Thing thing;
  thing.ID = 3;
  // Not every empty member goes: the address block, "addr", "name" and a zero "room" are written
  // even when unset.
  EXPECT_EQ(*base::json::Write(thing),
            R"({"id":3,"trel":{"address":"","adapter_service":"","adapter_resource":"",)"
            R"("adapter_address":""},"addr":"","name":"","room":0})");
  Service s;
  s.Interfaces = {"cmd.x"};
  // The unset address and enabled flag are left out, but empty properties are still written as {}.
  EXPECT_EQ(*base::json::Write(s), R"({"intf":["cmd.x"],"props":{}})");
}

// ---- State ----

constexpr std::string_view kMeterState = R"({
  "id": 5,
  "services": [
    {"name": "meter_elec", "addr": "/sv:meter_elec/ad:5_0", "attributes": [
      {"name": "meter", "values": [
        {"ts": "2024-03-05T14:07:09+01:00", "val_t": "float", "val": 230.5, "props": {"unit": "V"}},
        {"ts": "2024-03-05T14:07:10+01:00", "val_t": "float", "val": 1500, "props": {"unit": "W"}},
        {"ts": "yesterday", "val_t": "float", "val": 12.25, "props": {"unit": "kWh"}},
        {"ts": "2024-03-05T14:07:10Z", "val_t": "string", "val": "high", "props": {"unit": "A"}}
      ]},
      {"name": "empty", "values": []}
    ]}
  ]
})";

TEST(StateRecords, AttributeLookups) {
  auto device = base::json::Read<StateDevice>(kMeterState);
  ASSERT_TRUE(device.has_value()) << device.error().Text();

  // The property filter skips the first value, whose unit is V, and picks the second. Its 1500 is
  // a JSON integer and still reads as a float.
  auto [power, power_at] = device->GetAttributeFloatValue("meter_elec", "meter", {{"unit", "W"}});
  EXPECT_EQ(power, 1500);
  EXPECT_EQ(power_at, *base::Time::ParseRFC3339("2024-03-05T14:07:10+01:00"));

  // The report's message type names the attribute by its middle part.
  auto [first, first_at] = device->GetAttributeFloatValue("meter_elec", "evt.meter.report");
  // With no properties given, the first value of the attribute is taken, here the one in V.
  EXPECT_EQ(first, 230.5);
  EXPECT_FALSE(first_at.IsZero());

  // A time that does not parse leaves the value read and the time zero.
  auto [energy, energy_at] =
      device->GetAttributeFloatValue("meter_elec", "meter", {{"unit", "kWh"}});
  EXPECT_EQ(energy, 12.25);
  EXPECT_TRUE(energy_at.IsZero());

  struct Missing {
    std::string_view service, attribute;
    StringMap props;
  };
  for (const auto& m : {
           Missing{"meter_elec", "meter", {{"unit", "A"}}},   // value does not read as a number
           Missing{"meter_elec", "meter", {{"unit", "Hz"}}},  // no such value
           Missing{"meter_elec", "meter", {{"dir", "x"}}},    // missing property is the empty text
           Missing{"meter_elec", "empty", {}},
           Missing{"meter_elec", "a.b.c.d", {}},
           Missing{"thermostat", "meter", {}},
       }) {
    SCOPED_TRACE(std::string(m.service) + " " + std::string(m.attribute));
    // A miss gives 0 and the zero time instead of an error. The value in A has a time that parses,
    // yet since "high" is no number its time is dropped too.
    auto [value, at] = device->GetAttributeFloatValue(m.service, m.attribute, m.props);
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(at.IsZero());
  }
  // No value has a "dir" property, so asking for it as empty text matches, the counterpart of the
  // "x" case above.
  EXPECT_NE(device->FindAttributeValue("meter_elec", "meter", {{"dir", ""}}), nullptr);
  EXPECT_EQ(device->GetAttributeStringValue("meter_elec", "meter", {{"unit", "A"}}).first, "high");
}

TEST(StateRecords, ValueGettersAndProperties) {
  StateAttributeValue v;
  // A second time format, with a space and an offset without colon. 10:00:00.5 at +0100 is
  // 09:00:00.5 UTC, and comparing milliseconds below keeps the half second in the check.
  v.Timestamp = "2024-01-02 10:00:00.5 +0100";
  v.Value = nlohmann::json::parse(R"([1, 2, 3])");
  v.Props = {{"count", "42"}, {"ratio", "0.25"}, {"at", "2024-01-02T10:00:00Z"}, {"bad", "4x"}};

  EXPECT_THAT(*v.GetIntArrayValue(), ElementsAre(1, 2, 3));
  auto wrong = v.GetStringValue();
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().Text(), ::testing::StartsWith("state: failed to unmarshal value: "));
  EXPECT_EQ(v.GetTime()->UnixMilli(),
            base::Time::ParseRFC3339("2024-01-02T09:00:00.5Z")->UnixMilli());

  EXPECT_EQ(v.GetPropertyInteger("count"), 42);
  // The whole text must be a number: "4x" gives 0 and not 4, the same as an absent property.
  EXPECT_EQ(v.GetPropertyInteger("bad"), 0);
  EXPECT_EQ(v.GetPropertyInteger("absent"), 0);
  EXPECT_EQ(v.GetPropertyFloat("ratio"), 0.25);
  EXPECT_EQ(v.GetPropertyTimestamp("at"), *base::Time::ParseRFC3339("2024-01-02T10:00:00Z"));
  EXPECT_TRUE(v.GetPropertyTimestamp("count").IsZero());
  // All pairs must match; "unit" is absent and so equals the empty text.
  EXPECT_TRUE(v.HasProperties({{"count", "42"}, {"unit", ""}}));
  EXPECT_FALSE(v.HasProperty("count", "41"));

  v.Timestamp = "yesterday";
  auto t = v.GetTime();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "state: failed to parse timestamp: yesterday");

  // No value leaves the target as it was.
  v.Value = nullptr;
  std::string target = "kept";
  // Success does not mean that the target was filled, unlike the device's property reader, which
  // returns false for null.
  EXPECT_TRUE(v.GetObjectValue(target).has_value());
  EXPECT_EQ(target, "kept");
}

TEST(StateRecords, NullStateDevicesAreDropped) {
  auto state = base::json::Read<State>(R"({"devices": [null, {"id": 5}, null, {"id": 6}]})");
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  // Nulls are dropped wherever they stand, here at the front and between two devices.
  ASSERT_EQ(state->Devices.size(), 2u);
  EXPECT_EQ(FindDevice(state->Devices, 6)->ID, 6);
  EXPECT_EQ(FindDevice(state->Devices, 7), nullptr);
}

}  // namespace
}  // namespace brackenfold::prime
