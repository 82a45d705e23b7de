/*
 * Checks the device lists and the topic index, mostly against one fixture of eight devices of
 * mixed kinds. Its thermostat 3 also answers to id 30, the id of its meter, and many expectations
 * turn on that. Lookups are compared by pointer, so they must return the very object in the list
 * and not an equal one. The tests for comparison, state inheritance and refresh times build their
 * own devices, since there it matters which objects are new and which have state. The index is
 * held against both a written expectation and a walk with MatchesTopic.
 */
#include "internal/devicemanager/collections.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "base/clock.h"
#include "internal/devicemanager/kinds.h"
#include "internal/devicemanager/testing/devices.h"

namespace loadwarden::devicemanager {
namespace {

using namespace std::chrono_literals;
namespace prime = brackenfold::prime;
using testing::InventoryDevice;
using testing::MeterService;
using testing::ServiceAddress;

using testing::kNow;

// The id is the only thing that varies, so two calls with the same id give inventory records for
// separate but matching devices.
prime::Device MeterDevice(std::int64_t id) {
  return InventoryDevice(id, "Meter", {{"meter_elec", MeterService()}});
}

// Folds two inventory records into one device: its ID is the first id, its MeterID the second, and
// lookups by id or topic accept both.
std::shared_ptr<Device> Thermostat(std::int64_t id, std::int64_t meterID) {
  return newRoomThermostat(InventoryDevice(id, "Hall", {{"thermostat", testing::ModeService()}}),
                           MeterDevice(meterID), "heat", "off");
}

// Reads ID and not MeterID, so the thermostat shows up as 3 here and as 30 in MeterIDs.
template <typename List>
std::vector<std::int64_t> IDsOf(const List& list) {
  std::vector<std::int64_t> out;
  for (const auto& d : list) out.push_back(d->ID());
  return out;
}

// The topic ends with the service address, which is what makes a device match. An id or service
// that no device has gives a topic for the misses.
std::string EventTopic(std::int64_t id, std::string_view service) {
  return "pt:j1/mt:evt" + ServiceAddress(id, service);
}

// Devices 1 to 7 stand at the position equal to their id and device 8 at position 0, so
// devices_[5] in an expectation is device 5. The fixture is built anew for each test.
class DeviceListTest : public ::testing::Test {
 protected:
  // In extractor order: a potential main meter, the main meter, a load-balancing-capable
  // charger, a thermostat metered by device 30, a boiler switch, a plain switch, a water boiler,
  // a plain car charger.
  Devices devices_{
      testing::NewTestMeter(8, base::SystemClock::Instance(), DeviceTypePotentialMainMeter),
      testing::NewTestMeter(1, base::SystemClock::Instance()),
      testing::NewTestLoadBalancingCapableCarCharger(2, base::SystemClock::Instance()),
      Thermostat(3, 30),
      testing::NewTestBinarySwitch(4, base::SystemClock::Instance(), /*boiler=*/true),
      testing::NewTestBinarySwitch(5, base::SystemClock::Instance()),
      testing::NewTestWaterBoiler(6, base::SystemClock::Instance()),
      testing::NewTestCarCharger(7, base::SystemClock::Instance())};
};

TEST_F(DeviceListTest, LookupsByIDAndTopic) {
  EXPECT_EQ(devices_.GetByID(30), devices_[3]);  // the thermostat by its meter's id
  EXPECT_EQ(devices_.GetMeterByID(30), devices_[3]);
  EXPECT_EQ(devices_.GetControllerByID(30), devices_[3]);
  EXPECT_EQ(devices_.GetByTopic(EventTopic(30, "meter_elec")), devices_[3]);
  EXPECT_EQ(devices_.GetControllerByTopic(EventTopic(3, "thermostat")), devices_[3]);
  // No device has 99 as its own or its meter's id, so both lookups walk the whole list and end in
  // null.
  EXPECT_EQ(devices_.GetByID(99), nullptr);
  EXPECT_EQ(devices_.GetByTopic(EventTopic(99, "meter_elec")), nullptr);

  EXPECT_EQ(devices_.GetMeterByID(1), devices_[1]);
  EXPECT_EQ(devices_.GetControllerByID(1), nullptr);  // a meter is no controller
  EXPECT_EQ(devices_.GetLoadBalancingCapableCarChargerByID(2), devices_[2]);
  EXPECT_EQ(devices_.GetLoadBalancingCapableCarChargerByTopic(EventTopic(2, "chargepoint")),
            devices_[2]);
  // Device 7 is found, but it is a plain charger, so the cast turns the hit into null.
  EXPECT_EQ(devices_.GetLoadBalancingCapableCarChargerByID(7), nullptr);
  // A charger counts as a meter too, through its own meter service.
  EXPECT_EQ(devices_.GetMeterByTopic(EventTopic(7, "meter_elec")), devices_[7]);

  // The potential main meter 8 stands first and must be passed over.
  EXPECT_EQ(devices_.GetMainMeter(), devices_[1]);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((Devices{devices_[0], devices_[2]}.GetMainMeter()), nullptr);
  EXPECT_TRUE(devices_.HasDeviceType(DeviceTypeWaterBoiler));
  EXPECT_FALSE(Devices{devices_[0]}.HasDeviceType(DeviceTypeMainMeter));
}

TEST_F(DeviceListTest, TypedLookupsTestOnlyTheFirstMatch) {
  // Meter 30 comes first and matches 30; the thermostat that also matches it is not looked at.
  Devices list{
      testing::NewTestMeter(30, base::SystemClock::Instance(), DeviceTypePotentialMainMeter),
      devices_[3]};
  EXPECT_EQ(list.GetControllerByID(30), nullptr);
  EXPECT_EQ(list.GetControllerByTopic(EventTopic(30, "meter_elec")), nullptr);
  EXPECT_EQ(list.GetMeterByID(30), list[0]);
  // Meter 30 does not match id 3, so this walk does get as far as the thermostat.
  EXPECT_EQ(list.GetControllerByID(3), list[1]);
}

TEST_F(DeviceListTest, ViewsByKindAndCategory) {
  // Every device of the fixture is a meter as well, so this view drops nothing and shows that list
  // order is kept.
  EXPECT_EQ(IDsOf(devices_.GetMeters()), (std::vector<std::int64_t>{8, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(devices_.GetMeters().MeterIDs(), (std::vector<std::int64_t>{8, 1, 2, 30, 4, 5, 6, 7}));
  EXPECT_EQ(devices_.GetMeters().GetByID(30), devices_[3]);
  EXPECT_EQ(devices_.GetMeters().GetByTopic(EventTopic(1, "meter_elec")), devices_[1]);

  struct Case {
    DeviceCategories categories;
    std::vector<std::int64_t> ids;
  };
  // The empty set keeps all controllers, which leaves out the pure meters 8 and 1. Switch 4 counts
  // as water heating because it was made as a boiler, while switch 5 does not. With two categories
  // the result still follows the list, 2, 5, 7, and is not grouped by category. Metering finds
  // nothing, since the filter only ever sees controllers.
  for (const auto& [categories, ids] :
       {Case{{}, {2, 3, 4, 5, 6, 7}}, Case{{DeviceCategoryHeating}, {3}},
        Case{{DeviceCategoryWaterHeating}, {4, 6}},
        Case{{DeviceCategoryCarCharging, DeviceCategoryOther}, {2, 5, 7}},
        Case{{DeviceCategoryMetering}, {}}}) {
    SCOPED_TRACE(::testing::PrintToString(categories.Strings()));
    EXPECT_EQ(IDsOf(devices_.GetControllers(categories)), ids);
  }
  Controllers controllers = devices_.GetControllers();
  EXPECT_EQ(controllers.ControllerIDs(), (std::vector<std::int64_t>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(controllers.GetByID(30), devices_[3]);
  EXPECT_EQ(controllers.GetByTopic(EventTopic(5, "out_bin_switch")), devices_[5]);

  auto chargers = devices_.GetLoadBalancingCapableCarChargers();
  EXPECT_EQ(chargers.IDs(), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(chargers.GetByID(2), devices_[2]);
  // Charger 7 serves this topic but was left out when the view was built, so the view cannot find
  // it.
  EXPECT_EQ(chargers.GetByTopic(EventTopic(7, "chargepoint")), nullptr);
}

TEST_F(DeviceListTest, FilterByIDsFollowsTheIDs) {
  Controllers controllers = devices_.GetControllers();
  // The result follows the ids: 99 adds nothing, and 5 appears twice because it was asked for
  // twice.
  EXPECT_EQ(IDsOf(controllers.FilterByIDs({5, 7, 99, 5})), (std::vector<std::int64_t>{5, 7, 5}));
  // An id matches as it does in GetByID, so the meter's id 30 selects thermostat 3.
  EXPECT_EQ(IDsOf(controllers.FilterByIDs({30})), (std::vector<std::int64_t>{3}));
  EXPECT_TRUE(controllers.FilterByIDs({}).empty());
  auto chargers = devices_.GetLoadBalancingCapableCarChargers();
  // Id 7 belongs to a charger that is not in this view, so only the two requests for 2 yield
  // something.
  EXPECT_EQ(IDsOf(chargers.FilterByIDs({7, 2, 2})), (std::vector<std::int64_t>{2, 2}));
}

TEST_F(DeviceListTest, ListsCompareByPartnerFoundByID) {
  // Makes new objects on each call, so lists that compare equal do so by content and not by shared
  // pointers.
  auto rebuilt = [](std::vector<std::int64_t> ids) {
    Devices out;
    for (auto id : ids) out.push_back(newMeter(MeterDevice(id), DeviceTypePotentialMainMeter));
    return out;
  };
  struct Case {
    std::string name;
    Devices fresh, current;
    bool equal;
  };
  // The case with one fewer depends on the size test alone, since device 1 does find an equal
  // partner. With one unknown the sizes agree, and device 3 fails for want of a partner.
  for (const auto& c : std::vector<Case>{
           {"both empty", {}, {}, true},
           {"same", rebuilt({1, 2}), rebuilt({1, 2}), true},
           {"other order", rebuilt({2, 1}), rebuilt({1, 2}), true},
           {"one more", rebuilt({1, 2, 3}), rebuilt({1, 2}), false},
           {"one fewer", rebuilt({1}), rebuilt({1, 2}), false},
           {"same length, one unknown", rebuilt({1, 3}), rebuilt({1, 2}), false},
           // The new meter 30 finds the thermostat folding 30 in, a device of another kind.
           {"partner by additional id", rebuilt({30}), Devices{Thermostat(3, 30)}, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fresh.areEqual(c.current), c.equal);
  }
}

TEST_F(DeviceListTest, InheritStatesFromPartnersOfTheSameKind) {
  Devices current{testing::NewTestMeter(1, base::SystemClock::Instance()), Thermostat(3, 30),
                  testing::NewTestCarCharger(7, base::SystemClock::Instance())};
  // The current devices need state first: recordPower writes into it, and there must be something
  // to inherit.
  for (const auto& d : current)
    d->initializeState(stateInitializationContext{.clock = base::SystemClock::Instance()});
  std::dynamic_pointer_cast<Meter>(current[0])->recordPower(500, kNow, 1h);

  // Newly made devices have no state yet, so any state seen after the call was inherited. Charger
  // 7 has a partner with the same ID, but that one is a plain charger and this one is
  // load-balancing-capable.
  Devices fresh{newMeter(MeterDevice(30), DeviceTypeMainMeter),  // partner is the thermostat
                newMeter(MeterDevice(1), DeviceTypeMainMeter),
                newLoadBalancingCapableCarCharger(InventoryDevice(
                    7, "Charger", {{"chargepoint", testing::ChargepointService()}})),
                newMeter(MeterDevice(9), DeviceTypeMainMeter)};  // no partner
  fresh.inheritStates(current);
  EXPECT_FALSE(fresh[0]->isStateInitialized());
  EXPECT_TRUE(fresh[1]->isStateInitialized());
  // The recorded power must come along, not just the fact of being initialized.
  EXPECT_EQ(std::dynamic_pointer_cast<Meter>(fresh[1])->Power(), 500);
  EXPECT_FALSE(fresh[2]->isStateInitialized());
  EXPECT_FALSE(fresh[3]->isStateInitialized());
}

// The index finds, for every topic, exactly the devices the walk over the list finds: devices
// sharing an address, an address that is a suffix of another's topic, and an address that does
// not begin with '/' and so matches inside a segment.
TEST(TopicIndexTest, FindsWhatTheWalkFinds) {
  auto service = MeterService();
  service.Addr = "1_0";  // the tail of meter 1's address, and of meter 11's
  Devices list{
      testing::NewTestMeter(1, base::SystemClock::Instance()),
      testing::NewTestMeter(11, base::SystemClock::Instance(), DeviceTypePotentialMainMeter),
      Thermostat(3, 1),  // metered by meter 1: both serve its address
      newMeter(InventoryDevice(9, "Odd", {{"meter_elec", service}}), DeviceTypePotentialMainMeter),
      testing::NewTestLoadBalancingCapableCarCharger(2, base::SystemClock::Instance())};
  const TopicIndex index(list);
  struct Case {
    std::string topic;
    std::vector<std::size_t> want;
  };
  // A topic of meter 1 finds position 0, the thermostat at 2 through the shared address, and 3
  // because the topic ends in 1_0. A topic of meter 11 also ends in 1_0 and so finds 3, but not
  // meter 1, whose address must match from its slash on. Charger 2 is found through either of its
  // two services. With /x appended no address is the tail any more.
  for (const auto& c :
       std::vector<Case>{{EventTopic(1, "meter_elec"), {0, 2, 3}},
                         {"pt:j1/mt:cmd" + ServiceAddress(1, "meter_elec"), {0, 2, 3}},
                         {ServiceAddress(1, "meter_elec"), {0, 2, 3}},  // the address alone
                         {EventTopic(11, "meter_elec"), {1, 3}},
                         {EventTopic(3, "thermostat"), {2}},
                         {EventTopic(2, "chargepoint"), {4}},
                         {EventTopic(2, "meter_elec"), {4}},
                         {EventTopic(99, "meter_elec"), {}},
                         {EventTopic(1, "meter_elec") + "/x", {}},
                         {"pt:j1/mt:evt/xx" + ServiceAddress(1, "meter_elec"), {0, 2, 3}},
                         {"sv:meter_elec/ad:21_0", {3}},
                         {"/", {}},
                         {"", {}}}) {
    SCOPED_TRACE(c.topic);
    // Checking the walk against the written positions as well keeps the two searches from agreeing
    // on a wrong answer.
    std::vector<std::size_t> walked;
    for (std::size_t at = 0; at < list.size(); ++at)
      if (list[at]->MatchesTopic(c.topic)) walked.push_back(at);
    EXPECT_EQ(walked, c.want);
    EXPECT_EQ(index.Find(c.topic), c.want);
  }
  // An index built without a list holds no addresses and must cope with any topic.
  EXPECT_EQ(TopicIndex().Find(EventTopic(1, "meter_elec")), std::vector<std::size_t>{});
}

TEST(MetersTest, OldestMaximumPowerRefreshedAt) {
  base::FakeClock clock(kNow);
  // Initializing the state stamps the meter with the clock's time at that moment, so the clock is
  // set just before. Later calls move the shared clock without changing meters already made. The
  // ids are all 1, which does not matter because the result depends on times alone.
  auto refreshedAt = [&](std::optional<base::Duration> offset) -> std::shared_ptr<Meter> {
    auto m = std::dynamic_pointer_cast<Meter>(newMeter(MeterDevice(1), DeviceTypeMainMeter));
    if (!offset) return m;  // without state: never refreshed
    clock.Set(kNow.Add(*offset));
    m->initializeState(stateInitializationContext{.clock = clock});
    return m;
  };
  // In the case names t1 is one hour after kNow, so t2 is the earliest of the three and t3 the
  // latest.
  const base::Time t2 = kNow.Add(-1h), t3 = kNow.Add(2h);
  struct Case {
    std::string name;
    Meters meters;
    base::Time want;
  };
  // The first pair shows that order does not matter while all times are set. The last two cases
  // hold the same three meters and differ only in where the unrefreshed one stands: in the middle
  // it is passed over and t3 remains, at the end it is the result.
  for (const auto& c : std::vector<Case>{
           {"empty", {}, base::Time()},
           {"t1 t2", {refreshedAt(1h), refreshedAt(-1h)}, t2},
           {"t2 t1", {refreshedAt(-1h), refreshedAt(1h)}, t2},
           {"t1 zero t3", {refreshedAt(1h), refreshedAt(std::nullopt), refreshedAt(2h)}, t3},
           {"t1 t3 zero",
            {refreshedAt(1h), refreshedAt(2h), refreshedAt(std::nullopt)},
            base::Time()}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.meters.oldestMaximumPowerRefreshedAt(), c.want);
  }
}

}  // namespace
}  // namespace loadwarden::devicemanager
