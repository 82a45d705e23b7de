/*
 * Checks the routes at two levels. Most tests build a message from JSON, offer it straight to the
 * routings and compare the calls a fake store recorded, the warnings logged or the state of the
 * devices. The last test runs the same routes behind a real router and broker to show that no
 * error report is published. A fixed route clock, set half an hour after the usual creation time,
 * makes it visible which of the two times a handler used.
 */
#include "internal/devicemanager/routes.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/testing/environment.h"
#include "brackenfold/router/router.h"
#include "internal/devicemanager/kinds.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_store.h"
#include "trelkit/testing/broker.h"
#include "trelkit/transport.h"

namespace loadwarden::devicemanager {
namespace {

using ::testing::ElementsAre;
using testing::FakeStore;
using ::testing::IsEmpty;
using testing::ServiceAddress;
using ::testing::StartsWith;
using Call = FakeStore::Call;

// The creation time that reports carry by default. It differs from kRouteNow, so an expected call
// tells whether the envelope's time or the arrival time was recorded.
const base::Time kCtime = base::Time::Date(2024, 3, 5, 12, 0, 0, 0, base::Zone::UTC());
const base::Time kRouteNow = base::Time::Date(2024, 3, 5, 12, 30, 0, 0, base::Zone::UTC());
// The routes' clock: it never moves.
const base::FakeClock kRouteClock(kRouteNow);

// No separator is put between the message type and the address, so ServiceAddress has to bring its
// own leading slash. Passing "cmd" for mt gives the topic of a command to the same service.
std::string Topic(std::int64_t id, std::string_view service, std::string_view mt = "evt") {
  return fmt::format("pt:j1/mt:{}{}", mt, ServiceAddress(id, service));
}

// The fields of a message envelope with defaults for a normal report. The value and props are
// pasted into the JSON as they stand, so a text value must carry its own quotes, as in
// R"("heat")", and valueType can be made to disagree with the value on purpose.
struct Report {
  std::string service;
  std::string type;
  std::string valueType;
  std::string value;         // JSON
  std::string props = "{}";  // JSON
  std::string ctime = "2024-03-05T12:00:00Z";
  std::string src = "zigbee";

  // The object is left open after uid so that the creation time can be added or left out, and the
  // last brace closes it. Doubled braces are how fmt writes a literal one.
  std::string Json() const {
    std::string out = fmt::format(R"({{"type":"{}","serv":"{}","val_t":"{}","val":{},"props":{},)"
                                  R"("ver":"1","src":"{}","uid":"u1")",
                                  type, service, valueType, value, props, src);
    // An empty ctime removes the field altogether, which is a different case from a text that does
    // not parse.
    if (!ctime.empty()) out += fmt::format(R"(,"ctime":"{}")", ctime);
    return out + "}";
  }
};

// The payload goes through the library's own parser, so a value of the wrong shape is met by the
// handler when it reads it, as with a message off the wire.
trelkit::Message Received(const std::string& topic, const Report& r) {
  trelkit::Message m;
  m.Topic = topic;
  m.Addr = std::make_shared<trelkit::Address>(trelkit::NewAddressFromString(topic).value());
  m.Payload = trelkit::NewMessageFromBytes(r.Json()).value();
  return m;
}

// Offers the message to every route as the router does; the number of answers it would publish.
int Deliver(const std::shared_ptr<FakeStore>& store, const trelkit::Message& m) {
  int answers = 0;
  // The routes are built anew for each delivery and so start with an empty set of dropped reports.
  // A test about repeated warnings has to keep one set of routes instead.
  for (const auto& routing : RouteStore(store, kRouteClock)) {
    // The handler runs just for routings that accept the message, and a non-null result counts as
    // an answer.
    if (routing.Accepts(m) && routing.handler->Handle(m)) ++answers;
  }
  return answers;
}

// The store's devices: meter 1, load-balancing-capable charger 7, plain charger 8, thermostat 3,
// water boiler 4, binary switch 5.
std::shared_ptr<FakeStore> StoreWithDevices() {
  auto store = std::make_shared<FakeStore>();
  // The two chargers differ in capability: 8 takes session reports but is passed over by the
  // routes that need load balancing. The ids reappear in the expected calls.
  store->SetDevices(
      {testing::NewTestMeter(1, kRouteClock),
       testing::NewTestLoadBalancingCapableCarCharger(7, kRouteClock),
       testing::NewTestCarCharger(8, kRouteClock), testing::NewTestRoomThermostat(3, kRouteClock),
       testing::NewTestWaterBoiler(4, kRouteClock), testing::NewTestBinarySwitch(5, kRouteClock)});
  return store;
}

// ElementsAre compares the order too, so adding or moving a service in the pattern list has to be
// matched here.
TEST(Routes, TopicPatterns) {
  EXPECT_THAT(TopicPatterns(),
              ElementsAre("+/+/rt:dev/+/+/sv:meter_elec/#", "+/+/rt:dev/+/+/sv:out_bin_switch/#",
                          "+/+/rt:dev/+/+/sv:chargepoint/#", "+/+/rt:dev/+/+/sv:thermostat/#",
                          "+/+/rt:dev/+/+/sv:water_heater/#", "+/mt:cmd/rt:dev/#"));
}

// Must equal the text logged in routes.cpp. If the two drift apart, the cases that expect an error
// fail, but those that expect none would pass without checking anything.
constexpr char kDropped[] = "store: dropped a report that cannot be read";

// One table covers the report routes. A case gives a message, the exact calls it should cause and
// the start of the logged error; a case with neither calls nor an error is a report that is
// dropped silently.
TEST(Routes, DeviceReportsReachTheStoreAndNeverAnswer) {
  // Ends with the separator before the wrapped cause. Errors are compared by prefix, so the
  // cause's own wording is left open.
  const std::string invalid = "store: invalid format of a value: ";
  // The zero time as text, expected where a session report has no finish time and the handler
  // records that absence.
  const std::string zero = base::Time().FormatRFC3339Nano();
  const auto meter = Topic(1, "meter_elec");
  const auto charger = Topic(7, "chargepoint");

  struct Case {
    std::string name;
    std::string topic;
    Report report;
    std::vector<Call> calls;
    std::string error = "";  // prefix of the logged failure; empty for none
  };
  // Builds an expected call. The time defaults to the envelope's, so a case names one just where
  // the route's clock or another creation time should win.
  auto at = [](std::string op, std::int64_t id, std::string value, base::Time t = kCtime) {
    return Call{std::move(op), id, std::move(value), t};
  };
  // The energy defaults to 3.5 so that cases can vary the properties alone; passing a text value
  // makes the last step of the handler fail.
  auto session = [&](std::string props, std::string value = "3.5") {
    return Report{"chargepoint", "evt.current_session.report", "float", value, props};
  };
  auto meterReport = [](std::string value, std::string props, std::string type = "float") {
    return Report{"meter_elec", "evt.meter.report", type, value, props};
  };
  // The declared type can be changed to offer a map of texts, which the float map reader must
  // refuse.
  auto ext = [](std::string value, std::string type = "float_map") {
    return Report{"meter_elec", "evt.meter_ext.report", type, value};
  };
  // The value is a fixed true because the cable lock handler reads just the cable_current
  // property.
  auto cable = [](std::string props) {
    return Report{"chargepoint", "evt.cable_lock.report", "bool", "true", props};
  };
  // Absent and unreadable creation times are separate inputs with the same expected result, the
  // route's clock.
  auto noCtime = meterReport("5", R"({"unit":"W"})");
  noCtime.ctime = "";
  auto badCtime = meterReport("5", R"({"unit":"W"})");
  badCtime.ctime = "yesterday";
  // Exactly on the limit: the clock stands at 12:30:00 and the allowed lead is 60 seconds, so
  // 12:31:00 is still kept as the reading's time.
  auto aheadByAMinute = meterReport("5", R"({"unit":"W"})");
  aheadByAMinute.ctime = "2024-03-05T12:31:00Z";
  // One millisecond past the limit, which is enough to replace the time with 12:30:00. Together
  // with the case before it this pins the comparison as strict.
  auto farAhead = meterReport("5", R"({"unit":"W"})");
  farAhead.ctime = "2024-03-05T12:31:00.001Z";
  // Shows the same limit on a state route, with a clock years ahead.
  auto stateFarAhead = Report{"chargepoint", "evt.state.report", "string", R"("charging")"};
  stateFarAhead.ctime = "2030-01-01T00:00:00Z";

  // In the session cases the order of the calls matters: offered current, finish, start, energy. A
  // finish call with the zero time appears whenever finished_at is absent, and is missing when
  // that property is present but unreadable. The case with a text as energy expects both calls and
  // an error, since the properties are recorded before the value is read.
  for (const auto& c : std::vector<Case>{
           {"power in kW",
            meter,
            meterReport("2.5", R"({"unit":"kW"})"),
            {at("recordPower", 1, "2500")}},
           {"an exporting meter's power",
            meter,
            meterReport("-3", R"({"unit":"kW"})"),
            {at("recordPower", 1, "-3000")}},
           {"energy in Wh",
            meter,
            meterReport("500", R"({"unit":"Wh"})"),
            {at("recordEnergy", 1, "0.5")}},
           {"a current",
            meter,
            meterReport("7", R"({"unit":"A"})"),
            {at("recordAmperage", 1, "i=7")}},
           {"volts are not kept", meter, meterReport("230", R"({"unit":"V"})"), {}},
           {"no unit",
            meter,
            meterReport("5", "{}"),
            {},
            "store: missing unit information in report"},
           {"a text value", meter, meterReport(R"("5")", R"({"unit":"W"})", "string"), {}, invalid},
           {"an integer value is no number",
            meter,
            meterReport("5", R"({"unit":"W"})", "int"),
            {},
            invalid},
           {"no creation time", meter, noCtime, {at("recordPower", 1, "5", kRouteNow)}},
           {"a creation time that does not parse",
            meter,
            badCtime,
            {at("recordPower", 1, "5", kRouteNow)}},
           // A device clock far ahead must not freeze the device: such a time becomes the
           // arrival time.
           {"a creation time a minute ahead",
            meter,
            aheadByAMinute,
            {at("recordPower", 1, "5", kRouteNow.Add(std::chrono::seconds(60)))}},
           {"a creation time further ahead",
            meter,
            farAhead,
            {at("recordPower", 1, "5", kRouteNow)}},
           {"a state from the future",
            charger,
            stateFarAhead,
            {at("recordState", 7, R"({"type":"state","state":"charging"})", kRouteNow)}},
           {"extended report",
            meter,
            ext(R"({"p_import":1200,"e_import":35.5,"i1":5})"),
            {at("recordPower", 1, "1200"), at("recordEnergy", 1, "35.5"),
             at("recordAmperage", 1, "e_import=35.5 i1=5 p_import=1200")}},
           {"extended phase currents only",
            meter,
            ext(R"({"i1":5,"i2":6})"),
            {at("recordAmperage", 1, "i1=5 i2=6")}},
           {"extended report of texts", meter, ext(R"({"i1":"5"})", "str_map"), {}, invalid},
           {"extended report of a number", meter, ext("5"), {}, invalid},
           {"extended report of null", meter, ext("null"), {}, invalid},
           {"charger state",
            charger,
            {"chargepoint", "evt.state.report", "string", R"("charging")"},
            {at("recordState", 7, R"({"type":"state","state":"charging"})")}},
           {"charger state not a text",
            charger,
            {"chargepoint", "evt.state.report", "int", "1"},
            {},
            invalid},
           {"thermostat mode",
            Topic(3, "thermostat"),
            {"thermostat", "evt.mode.report", "string", R"("heat")"},
            {at("recordState", 3, R"({"type":"mode","mode":"heat"})")}},
           {"water heater mode",
            Topic(4, "water_heater"),
            {"water_heater", "evt.mode.report", "string", R"("off")"},
            {at("recordState", 4, R"({"type":"mode","mode":"off"})")}},
           {"switch",
            Topic(5, "out_bin_switch"),
            {"out_bin_switch", "evt.binary.report", "bool", "true"},
            {at("recordState", 5, R"({"type":"binary","binary":true})")}},
           {"switch with a text",
            Topic(5, "out_bin_switch"),
            {"out_bin_switch", "evt.binary.report", "string", R"("on")"},
            {},
            invalid},
           {"session",
            charger,
            session(R"({"offered_current":"16","started_at":"2024-03-05T10:00:00Z"})"),
            {at("recordOfferedCurrent", 7, "16"), at("recordSessionFinishedAt", 7, zero),
             at("recordSessionStartedAt", 7, "2024-03-05T10:00:00Z"),
             at("recordSessionEnergy", 7, "3.5")}},
           {"session properties that do not read are skipped",
            charger,
            session(R"({"offered_current":"16.5","finished_at":"soon","started_at":""})"),
            {at("recordSessionEnergy", 7, "3.5")}},
           {"finished session",
            charger,
            session(R"({"finished_at":"2024-03-05T11:00:00+01:00"})"),
            {at("recordSessionFinishedAt", 7, "2024-03-05T11:00:00+01:00"),
             at("recordSessionEnergy", 7, "3.5")}},
           {"session value not a number keeps the properties",
            charger,
            session(R"({"offered_current":"10"})", R"("x")"),
            {at("recordOfferedCurrent", 7, "10"), at("recordSessionFinishedAt", 7, zero)},
            invalid},
           {"session of a plain charger",
            Topic(8, "chargepoint"),
            session("{}"),
            {at("recordSessionFinishedAt", 8, zero), at("recordSessionEnergy", 8, "3.5")}},
           {"session of a device that is no charger", Topic(3, "thermostat"), session("{}"), {}},
           {"maximum current",
            charger,
            {"chargepoint", "evt.max_current.report", "int", "32"},
            {at("recordMaxCurrent", 7, "32")}},
           {"maximum current of a plain charger",
            Topic(8, "chargepoint"),
            {"chargepoint", "evt.max_current.report", "int", "32"},
            {}},
           {"maximum current as a number",
            charger,
            {"chargepoint", "evt.max_current.report", "float", "32.0"},
            {},
            invalid},
           {"cable current",
            charger,
            cable(R"({"cable_current":"20"})"),
            {at("recordCableCurrent", 7, "20")}},
           {"no cable current", charger, cable("{}"), {at("recordCableCurrent", 7, "none")}},
           {"empty cable current",
            charger,
            cable(R"({"cable_current":""})"),
            {at("recordCableCurrent", 7, "none")}},
           {"cable current not an integer",
            charger,
            cable(R"({"cable_current":"2x"})"),
            {},
            "store: invalid format of a property cable_current: "},
           {"phase mode not supported is kept",
            charger,
            {"chargepoint", "evt.phase_mode.report", "string", R"("NL1L2")"},
            {at("recordPhaseMode", 7, "NL1L2")}},
           {"empty phase mode",
            charger,
            {"chargepoint", "evt.phase_mode.report", "string", R"("")"},
            {},
            "store: invalid value of the phase mode"},
           {"unknown device", Topic(99, "meter_elec"), meterReport("2.5", R"({"unit":"kW"})"), {}},
           {"a command is no report",
            Topic(1, "meter_elec", "cmd"),
            {"meter_elec", "cmd.meter.get_report", "null", "null"},
            {}},
       }) {
    SCOPED_TRACE(c.name);
    // A new store per case, so the recorded calls belong to this message alone.
    auto store = StoreWithDevices();
    // Set up before the delivery, since the warning is logged while the handler runs.
    base::log::CapturingSink log;
    auto m = Received(c.topic, c.report);
    // Holds for failing reports as well: a failure is logged, not answered.
    EXPECT_EQ(Deliver(store, m), 0);
    EXPECT_EQ(store->Calls(), c.calls);
    // Gathers the error field of the drop warnings and passes over other log entries, so unrelated
    // logging does not disturb the check.
    std::vector<std::string> errors;
    for (const auto& e : log.Entries())
      if (e.message == kDropped)
        for (const auto& f : e.fields)
          if (f.key == "error") errors.push_back(f.value);
    // Without an expected error there must be no warning at all, which is what separates an
    // ignored report from a failed one.
    if (c.error.empty()) {
      EXPECT_THAT(errors, IsEmpty());
    } else {
      // A single matcher also requires that there is exactly one warning.
      EXPECT_THAT(errors, ElementsAre(StartsWith(c.error)));
    }
  }
}

// A device that keeps sending a report of the wrong shape is warned of once per kind and sender,
// until a report of that kind from that sender is taken again.
TEST(Routes, DroppedReportsAreWarnedOfOncePerKindAndSender) {
  auto store = StoreWithDevices();
  // Built once and kept for the whole test, because the memory of dropped reports lives in these
  // routes.
  const auto routes = RouteStore(store, kRouteClock);
  // The three bad reports declare the type their handler wants but carry a value of another shape:
  // null for a number, a list for a map and a number for a text. The unit is given here so that
  // the value is what fails.
  const Report badPower{"meter_elec", "evt.meter.report", "float", "null", R"({"unit":"W"})"};
  const Report goodPower{"meter_elec", "evt.meter.report", "float", "5", R"({"unit":"W"})"};
  const Report badExt{"meter_elec", "evt.meter_ext.report", "float_map", "[1]"};
  const Report badState{"chargepoint", "evt.state.report", "string", "1"};
  base::log::CapturingSink log;
  // Offers a report to the kept routes and expects a null result from whichever accepts it.
  auto offer = [&](const std::string& topic, const Report& r) {
    const auto m = Received(topic, r);
    for (const auto& routing : routes)
      if (routing.Accepts(m)) {
        EXPECT_FALSE(routing.handler->Handle(m));
      }
  };
  // Three equal failures give one warning: the first inserts the key and the other two find it
  // there.
  for (int i = 0; i < 3; ++i) offer(Topic(1, "meter_elec"), badPower);
  EXPECT_EQ(log.Count(kDropped), 1);
  offer(Topic(1, "meter_elec"), badExt);     // another kind
  offer(Topic(7, "chargepoint"), badState);  // another sender
  // One from the repeated power report, plus one for the new type and one for the new topic.
  EXPECT_EQ(log.Count(kDropped), 3);
  // Taking a good report clears just its own key, that of meter 1 and evt.meter.report. The next
  // bad power report is therefore logged again, while the extended report's key from before is
  // still held and stays quiet, which brings the count from 3 to 4.
  offer(Topic(1, "meter_elec"), goodPower);  // ends the stretch of that kind
  offer(Topic(1, "meter_elec"), badPower);
  offer(Topic(1, "meter_elec"), badExt);
  EXPECT_EQ(log.Count(kDropped), 4);
  // The wrapper logs the failure itself and hands back a null result, so the failure is not logged
  // a second time under this message.
  EXPECT_EQ(log.Count("handler failed to process incoming message"), 0);
}

// Sends one switch command in several variants and checks the time noted on device 5. The source
// and the message type in the topic decide whether it counts, and the service does not matter.
TEST(Routes, TheUsersCommandsAreNotedAsManualControl) {
  struct Case {
    std::string name;
    std::string topic;
    std::string src;
    // The zero time stands for a command that was not noted.
    base::Time noted;
    std::string ctime = "2024-03-05T12:00:00Z";
  };
  // The variants change one thing at a time: another service in the topic, another source, an
  // event instead of a command, and a creation time a day ahead. The last is noted as 12:30:00,
  // the route's clock, by the same limit that applies to readings.
  for (const auto& c : std::vector<Case>{
           {"a command from the app", Topic(5, "out_bin_switch", "cmd"), "tessel-app", kCtime},
           {"on the meter's service", Topic(5, "meter_elec", "cmd"), "tessel-app", kCtime},
           {"another source", Topic(5, "out_bin_switch", "cmd"), "loadwarden", {}},
           {"an event from the app", Topic(5, "out_bin_switch"), "tessel-app", {}},
           // Otherwise the device manager would hold off for as long as that clock is ahead.
           {"a command from the future", Topic(5, "out_bin_switch", "cmd"), "tessel-app", kRouteNow,
            "2024-03-06T12:00:00Z"},
       }) {
    SCOPED_TRACE(c.name);
    auto store = StoreWithDevices();
    Report command{"out_bin_switch", "cmd.binary.set", "bool", "false"};
    command.src = c.src;
    command.ctime = c.ctime;
    auto m = Received(c.topic, command);
    EXPECT_EQ(Deliver(store, m), 0);
    // Read from the device, since the handler sets the time there directly.
    EXPECT_EQ(store->GetDeviceByID(5)->LastManualControl(), c.noted);
    // A manual command must leave no record call behind, so it cannot be mistaken for a reading.
    EXPECT_THAT(store->Calls(), IsEmpty());
  }
}

// Two thermostats of one thing that borrow one meter device: its readings belong to both.
TEST(Routes, ASharedMeterDeviceReportsToEveryDeviceThatNamesIt) {
  // Reports will come from this device, 20, yet it is not put into the store itself. The store
  // finds it through the thermostats that name it as their meter.
  auto meterDevice =
      testing::InventoryDevice(20, "Meter", {{"meter_elec", testing::MeterService()}});
  auto thermostat = [&](std::int64_t id) {
    auto d = newRoomThermostat(
        testing::InventoryDevice(id, "Thermostat", {{"thermostat", testing::ModeService()}}),
        meterDevice, "heat", "off");
    // Gives the thermostat its clock before it is placed in the store and receives readings.
    d->initializeState({.clock = kRouteClock});
    return d;
  };
  auto first = thermostat(11);
  auto second = thermostat(12);
  auto store = std::make_shared<FakeStore>();
  store->SetDevices({first, second});

  // Recorded as 1500 on both thermostats, at the default creation time of 12:00:00.
  Report power{"meter_elec", "evt.meter.report", "float", "1.5", R"({"unit":"kW"})"};
  EXPECT_EQ(Deliver(store, Received(Topic(20, "meter_elec"), power)), 0);
  Report ext{"meter_elec", "evt.meter_ext.report", "float_map", R"({"p_import":900})"};
  // One second after the power report, so that this is plainly the newer reading and its 900
  // becomes the current power.
  ext.ctime = "2024-03-05T12:00:01Z";
  EXPECT_EQ(Deliver(store, Received(Topic(20, "meter_elec"), ext)), 0);

  // The first report makes one call for each of two thermostats. The second makes two for each,
  // because the map goes to the current record even though it holds no phase current: 2 + 4 = 6.
  EXPECT_EQ(store->Calls().size(), 6u);  // power twice, then power and currents twice
  for (const auto& d : {first, second}) {
    // The thermostat is looked at through its meter side to read the power it now holds.
    auto meter = std::dynamic_pointer_cast<Meter>(d);
    SCOPED_TRACE(meter->ID());
    EXPECT_EQ(meter->Power(), 900);
    // The two points are 1500 from the plain report and 900 from the extended one.
    EXPECT_EQ(meter->PowerSeries().size(), 2u);
  }
}

LW_BROKER_TESTS("Routes.ThroughTheRouter*");

// The routes behind the real router over the real broker: subscribed by their patterns, and
// never answering a report, whatever becomes of it.
TEST(Routes, ThroughTheRouterNoReportIsAnswered) {
  // The broker has to run before the transport can connect to it.
  trelkit::testing::Broker broker;
  ASSERT_TRUE(broker.Start());
  auto mqtt = trelkit::testing::NewTestTransport(broker.Uri());
  ASSERT_TRUE(mqtt->Start());
  auto store = StoreWithDevices();
  // The router gets the system environment, but the routes keep the fixed clock, so the times they
  // record stay predictable.
  auto router = brackenfold::router::NewRouter(base::testing::SystemEnvironment(), mqtt,
                                               "device_reports", RouteStore(store, kRouteClock));
  ASSERT_TRUE(router->Start());
  // The router is started first, so that it is ready when the subscriptions begin to bring
  // messages. Subscribing is done here by hand, with the same patterns the service uses.
  for (const auto& pattern : TopicPatterns()) ASSERT_TRUE(mqtt->Subscribe(pattern));
  auto adapter = trelkit::testing::TestClient::Connect(broker.Uri());
  ASSERT_TRUE(adapter);
  // The client listens to all topics before it publishes, so it sees whatever the router sends. It
  // also gets its own messages back, which is why the loop below looks for error reports and does
  // not expect silence.
  ASSERT_TRUE((*adapter)->Subscribe("#"));

  // Has no unit, so its handler fails; this is the report most likely to draw an error reply.
  Report failing{"meter_elec", "evt.meter.report", "float", "5", "{}"};
  Report power{"meter_elec", "evt.meter.report", "float", "1.5", R"({"unit":"kW"})"};
  Report manual{"out_bin_switch", "cmd.binary.set", "bool", "true"};
  manual.src = "tessel-app";
  // Four outcomes in turn: a failure, an unknown device, a reading that is recorded and a command
  // that is noted.
  ASSERT_TRUE((*adapter)->Publish(Topic(1, "meter_elec"), failing.Json()));
  ASSERT_TRUE((*adapter)->Publish(Topic(99, "meter_elec"), power.Json()));
  ASSERT_TRUE((*adapter)->Publish(Topic(1, "meter_elec"), power.Json()));
  ASSERT_TRUE((*adapter)->Publish(Topic(5, "out_bin_switch", "cmd"), manual.Json()));
  // The messages are handled on other threads, so the test polls until both visible effects are
  // there: the one record call and the time on device 5.
  EXPECT_TRUE(trelkit::testing::Eventually([&] {
    return store->Calls().size() == 1 && !store->GetDeviceByID(5)->LastManualControl().IsZero();
  }));
  // The 1.5 kW arrives as 1500 with the envelope's time, and neither the failing report nor the
  // unknown device left a call.
  EXPECT_THAT(store->Calls(), ElementsAre(Call{"recordPower", 1, "1500", kCtime}));

  // Anything the router published went out before this marker on the same connection.
  ASSERT_TRUE(mqtt->PublishRawSync("marker", "end"));
  for (;;) {
    // An empty result ends the test with a message, so a lost marker cannot keep the loop running.
    auto m = (*adapter)->Next();
    ASSERT_TRUE(m) << "the marker did not arrive";
    if (m->topic == "marker") break;
    EXPECT_EQ(m->payload.find("evt.error.report"), std::string::npos) << m->payload;
  }
  // The router is stopped while its transport is still up, and the transport after it.
  ASSERT_TRUE(router->Stop());
  mqtt->Stop();
}

}  // namespace
}  // namespace loadwarden::devicemanager
