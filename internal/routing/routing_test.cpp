/*
 * Checks the assembled route list by position: which index accepts a message, and what its handler
 * then does or answers. A fixture builds the list over a real configuration service, some real
 * managers and some fakes. Each test turns a topic and a JSON envelope into a message, offers it
 * to every route and compares the accepting indexes. The early tests probe one group each and
 * follow effects into the configuration, the store or the observer. The last one compares every
 * route with every message in a table, so a route added or moved means changing both the indexes
 * and the table.
 */
#include "internal/routing/routing.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/testing/environment.h"
#include "brackenfold/database/testing/temp_dir.h"
#include "internal/balanceguard/testing/fake_manager.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_store.h"
#include "internal/energyprice/testing/fake_manager.h"
#include "internal/loadwarden/testing/fake_executor.h"
#include "internal/maxguard/testing/fake_manager.h"
#include "internal/priceguard/testing/fakes.h"
#include "internal/schedule/testing/fake_operation_logger.h"
#include "internal/schedule/testing/fake_scheduler.h"
#include "trelkit/address.h"
#include "trelkit/message.h"

namespace loadwarden::routing {
namespace {

namespace prime = brackenfold::prime;
using devicemanager::testing::FakeStore;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the commands of the notifications it is given; every read fails.
class RecordingObserver final : public prime::observer::Observer {
 public:
  base::Result<prime::Areas> GetAreas() override { return base::Fail("unused"); }
  base::Result<prime::Devices> GetDevices() override { return base::Fail("unused"); }
  base::Result<prime::Rooms> GetRooms() override { return base::Fail("unused"); }
  base::Result<prime::Things> GetThings() override { return base::Fail("unused"); }
  base::Result<void> Refresh(bool) override { return {}; }
  // Only the command text is kept, which is enough to show that a notification arrived and in what
  // order. The lock is there because handlers may run on other threads than the one reading.
  base::Result<void> Update(const prime::Notify& notify) override {
    std::lock_guard lock(mu_);
    updates_.push_back(notify.Cmd);
    return {};
  }
  std::vector<std::string> Updates() const {
    // Returns a copy made under the lock, so the caller can inspect the list while further updates
    // are appended.
    std::lock_guard lock(mu_);
    return updates_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> updates_;
};

// Fills in the topic both as text and as a parsed address, from the same string, so the two agree
// whichever one a route looks at. Both value() calls are made without a check, so callers must
// pass a well-formed topic and envelope.
trelkit::Message Received(const std::string& topic, const std::string& envelope) {
  trelkit::Message m;
  m.Topic = topic;
  m.Addr = std::make_shared<trelkit::Address>(trelkit::NewAddressFromString(topic).value());
  m.Payload = trelkit::NewMessageFromBytes(envelope).value();
  return m;
}

// Offers the message to every route in list order, as the router does, and runs each that
// accepts; the positions of those routes.
std::vector<std::size_t> Deliver(const std::vector<brackenfold::router::Routing>& routes,
                                 const trelkit::Message& m) {
  std::vector<std::size_t> accepted;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    // The loop goes on after a match, because several routes may take one message. Stopping at the
    // first would hide a second taker, such as 142 after 20 for the loadwarden
    // "reporter_interval".
    if (!routes[i].Accepts(m)) continue;
    accepted.push_back(i);
    // The handler's side effects happen here, but its reply is dropped. A test that wants the
    // reply calls the handler a second time.
    routes[i].handler->Handle(m);
  }
  return accepted;
}

// Every test gets a fresh set of components and a fresh list, as gtest constructs the fixture anew
// for each one. The list is built in the member initialisers, before SetUp loads the
// configuration; the routes hold the same service object, so they see what is loaded or set later.
class RouteList : public ::testing::Test {
 protected:
  void SetUp() override {
    store_->SetDevices({devicemanager::testing::NewTestMeter(1, base::SystemClock::Instance())});
    // The file must exist before Load reads it. It holds only the log level, so any other setting
    // that a test reads without setting it first comes from the service's defaults.
    brackenfold::database::testing::WriteFile(dir_.File("config.json"), R"({"log_level": "info"})");
    ASSERT_TRUE(config_->Load());
  }
  // The log level belongs to the whole process, and the set_level test changes it. Without this
  // step the tests that run afterwards in the same process would inherit kWarning.
  void TearDown() override { base::log::SetLevel(level_); }

  // Only route `index` takes `m`, and it answers with a text of that type.
  void ExpectOnlyAnswer(std::size_t index, const trelkit::Message& m, const std::string& type,
                        const std::string& text) {
    // Fails when a second route also accepts, not just when the expected one refuses. A fatal
    // failure leaves this helper before the index is used, though the calling test carries on. As
    // Deliver has already run the handler once, use this for messages that can be handled twice
    // without harm, such as the gets.
    ASSERT_THAT(Deliver(routes_, m), ElementsAre(index));
    auto reply = routes_[index].handler->Handle(m);
    ASSERT_TRUE(reply && reply->Payload);
    EXPECT_EQ(reply->Payload->Type, type);
    EXPECT_EQ(reply->Payload->GetStringValue(), text);
  }

  // Members are initialised in the order they are declared, and the initialisers below use earlier
  // members: config_ needs dir_, priceGuardManager_ needs scheduler_, and routes_ needs nearly all
  // of them. Keep that order. Destruction runs in reverse, so the routes go first and the
  // directory last.
  brackenfold::database::testing::TempDir dir_;
  // Read while the fixture is being constructed, before SetUp or a test can change the level.
  base::log::Level level_ = base::log::GetLevel();
  std::shared_ptr<config::Service> config_ =
      config::NewConfigService(dir_.path(), dir_.path(), base::SystemClock::Instance());

  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<brackenfold::event::Manager> bus_ =
      brackenfold::event::NewManager(base::testing::SystemEnvironment(), 10);
  std::shared_ptr<energyprice::testing::FakeManager> prices_ =
      std::make_shared<energyprice::testing::FakeManager>();
  // This manager gets a FakeScheduler of its own. The scheduler_ below is a separate object,
  // shared by the price guard's manager and the schedule routes, so calls made through one do not
  // show up in the other.
  std::shared_ptr<loadwarden::Manager> loadwardenManager_ = loadwarden::NewManager(
      config_, std::make_shared<loadwarden::testing::FakeScheduleExecutor>(), store_,
      std::make_shared<schedule::testing::FakeScheduler>(base::SystemClock::Instance()),
      base::SystemClock::Instance());
  std::shared_ptr<schedule::testing::FakeScheduler> scheduler_ =
      std::make_shared<schedule::testing::FakeScheduler>(base::SystemClock::Instance());
  std::shared_ptr<maxguard::testing::FakeManager> maxGuardManager_ =
      std::make_shared<maxguard::testing::FakeManager>();
  std::shared_ptr<priceguard::Manager> priceGuardManager_ = priceguard::NewManager(
      config_, store_, std::make_shared<priceguard::testing::FakeEnergyPriceManager>(), scheduler_,
      base::SystemClock::Instance());
  std::shared_ptr<balanceguard::testing::FakeManager> balanceGuardManager_ =
      std::make_shared<balanceguard::testing::FakeManager>();
  // Built through the same New that the service uses, so the tests see the real order and the real
  // handlers. The fakes stand behind the routes, not in place of them.
  std::vector<brackenfold::router::Routing> routes_ = New(
      {.config = config_,
       .observer = observer_,
       .deviceStore = store_,
       .eventManager = bus_,
       .loadwardenManager = loadwardenManager_,
       .maxGuardManager = maxGuardManager_,
       .priceGuardManager = priceGuardManager_,
       .chargingSchedulesValidator =
           priceguard::NewChargingSchedulesValidator(priceguard::NewDeviceProvider(store_)),
       .energyPriceManager = prices_,
       .balanceGuardManager = balanceGuardManager_,
       .scheduler = scheduler_,
       .operationLogger =
           std::make_shared<schedule::testing::FakeOperationLogger>(base::SystemClock::Instance())},
      base::SystemClock::Instance());
};

// The stored text stays "WARN" as sent, while the process's level becomes the parsed kWarning;
// both are checked because they are separate results of one set. The get that follows relies on
// this set having run.
TEST_F(RouteList, TheLogLevelSetThenGetComeFirstAndKeepTheTextAsReceived) {
  const std::string topic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";
  auto set = Received(topic, R"({"type":"cmd.log.set_level","serv":"loadwarden",)"
                             R"("val_t":"string","val":"WARN","ver":"1"})");
  EXPECT_THAT(Deliver(routes_, set), ElementsAre(0u));
  EXPECT_EQ(config_->GetLogLevel(), "WARN");
  EXPECT_EQ(base::log::GetLevel(), base::log::Level::kWarning);

  ExpectOnlyAnswer(1,
                   Received(topic, R"({"type":"cmd.log.get_level","serv":"loadwarden",)"
                                   R"("val_t":"null","ver":"1"})"),
                   "evt.log.level_report", "WARN");
}

TEST_F(RouteList, TheInventoryNotificationComesNextThenTheDeviceStoresRoutes) {
  // The 14 is the log level's 2, the inventory's 1 and the store's 11, and the sum is 152. A fatal
  // check, since every index in these tests rests on these group sizes.
  ASSERT_EQ(routes_.size(), 14u + 30u + 21u + 11u + 24u + 24u + 18u + 10u);

  auto notify = Received("pt:j1/mt:evt/rt:app/rn:corlund/ad:1",
                         R"({"type":"evt.pd7.notify","serv":"corlund","val_t":"object",)"
                         R"("val":{"cmd":"delete","component":"device","id":5},"ver":"1"})");
  // Index 2 follows the log-level pair at 0 and 1. The store must stay untouched: the deletion
  // goes to the observer alone, even though the notification concerns a device.
  EXPECT_THAT(Deliver(routes_, notify), ElementsAre(2u));
  EXPECT_THAT(observer_->Updates(), ElementsAre("delete"));
  EXPECT_THAT(store_->Calls(), IsEmpty());

  // The address is that of device 1, the meter SetUp puts in the store. The unit "W" makes this a
  // power reading, which is why recordPower is the expected call.
  auto report =
      Received("pt:j1/mt:evt" + devicemanager::testing::ServiceAddress(1, "meter_elec"),
               R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":2500,)"
               R"("props":{"unit":"W"},"ver":"1","ctime":"2024-03-05T12:00:00Z"})");
  auto accepted = Deliver(routes_, report);
  ASSERT_THAT(accepted, ::testing::Not(IsEmpty()));
  // Asks only that the first taker comes after the inventory route; the exact index, 3, is left to
  // the table test. The single recorded call shows that the report was not stored twice.
  EXPECT_GT(accepted.front(), 2u);
  ASSERT_EQ(store_->Calls().size(), 1u);
  EXPECT_EQ(store_->Calls()[0].op, "recordPower");
  EXPECT_EQ(store_->Calls()[0].deviceID, 1);
  EXPECT_THAT(observer_->Updates(), ElementsAre("delete"));
}

// After the store's 11 routes: the loadwarden group of 30, status first, then the report of the
// configuration's sections as the service holds them, without the broker's or InfluxDB's
// credentials.
TEST_F(RouteList, TheLoadwardenGroupFollowsTheDeviceStore) {
  const std::string topic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";
  auto status = Received(topic, R"({"type":"cmd.loadwarden.get_status","serv":"loadwarden",)"
                                R"("val_t":"null","ver":"1"})");
  EXPECT_THAT(Deliver(routes_, status), ElementsAre(14u));

  // Plants a recognisable password so that the end of the test can look for it. The search covers
  // the whole serialised message, not only "val", so a leak under any key would be found.
  config_->Model().InfluxDBPassword = "influx-secret";
  // The report writes durations as text: 90 seconds is one minute and 30 seconds, hence "1m30s"
  // below.
  ASSERT_TRUE(config_->Set(loadwarden::settings::kGuardInterval, std::chrono::seconds(90)));
  auto get = Received(topic, R"({"type":"cmd.config.get_report","serv":"loadwarden",)"
                             R"("val_t":"null","ver":"1"})");
  ASSERT_THAT(Deliver(routes_, get), ElementsAre(15u));
  // Deliver threw its reply away, so the handler runs again to get one. Reading the report changes
  // nothing that the checks below depend on.
  auto reply = routes_[15].handler->Handle(get);
  ASSERT_TRUE(reply && reply->Payload);
  EXPECT_EQ(reply->Payload->Type, "evt.config.report");
  auto json = reply->Payload->SerializeToJson();
  ASSERT_TRUE(json);
  auto body = nlohmann::json::parse(*json);
  const auto& val = body["val"];
  EXPECT_EQ(val["loadwarden"]["guard_interval"], "1m30s");
  for (const auto* section : {"loadwarden", "max_guard", "price_guard", "energy_price",
                              "balance_guard", "device_manager", "schedule", "reporter"})
    EXPECT_TRUE(val.contains(section)) << section;
  EXPECT_EQ(json->find("influx-secret"), std::string::npos);
}

// Then the max guard's 21, eligible devices first; its settings answer for its own service only.
TEST_F(RouteList, TheMaxGuardGroupFollowsTheLoadwardenGroup) {
  const std::string topic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";
  auto eligible =
      Received(topic, R"({"type":"cmd.max_guard.get_eligible_devices","serv":"max_guard",)"
                      R"("val_t":"null","ver":"1"})");
  EXPECT_THAT(Deliver(routes_, eligible), ElementsAre(44u));
  // The group starts at 44 and this get is its 20th route, so 44 + 19 = 63. Other groups have a
  // get of the same type, so it is the service "max_guard" in the envelope that keeps them from
  // accepting. Nothing sets the interval here, so "30s" is the default.
  ExpectOnlyAnswer(63,
                   Received(topic, R"({"type":"cmd.config.get_reporter_interval",)"
                                   R"("serv":"max_guard","val_t":"null","ver":"1"})"),
                   "evt.config.reporter_interval_report", "30s");
}

// Then the price guard's 11, eligible devices first and the charging schedules last.
TEST_F(RouteList, ThePriceGuardGroupFollowsTheMaxGuardGroup) {
  const std::string topic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";
  auto eligible =
      Received(topic, R"({"type":"cmd.price_guard.get_eligible_devices","serv":"price_guard",)"
                      R"("val_t":"null","ver":"1"})");
  EXPECT_THAT(Deliver(routes_, eligible), ElementsAre(65u));
  auto schedules =
      Received(topic, R"({"type":"cmd.config.get_charging_schedule","serv":"price_guard",)"
                      R"("val_t":"null","ver":"1"})");
  // 65 + 10 = 75, the last of the 11. In this pair the set comes before the get, as with the log
  // level and unlike the other settings, so the set is at 74.
  EXPECT_THAT(Deliver(routes_, schedules), ElementsAre(75u));
}

// Then the energy price group of 24.
TEST_F(RouteList, TheEnergyPriceGroupFollowsThePriceGuardGroup) {
  const std::string topic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";
  auto report = Received(topic, R"({"type":"cmd.energy_price.get_report",)"
                                R"("serv":"energy_price","val_t":"null","ver":"1"})");
  EXPECT_THAT(Deliver(routes_, report), ElementsAre(76u));

  // The prices come as an event on a cloud topic rather than as an app command. Its first part is
  // "pt:j1c1" here and "pt:j1" in kCloud, and route 78 is expected to take both.
  auto cloud = Received("pt:j1c1/mt:evt/rt:cloud/rn:loadwarden/ad:energy_price",
                        R"({"type":"evt.energy_price.schedule_report","serv":"energy_price",)"
                        R"("val_t":"object","val":{"timezone":"UTC","delivery_area":"NO1"},)"
                        R"("ver":"1"})");
  EXPECT_THAT(Deliver(routes_, cloud), ElementsAre(78u));
  EXPECT_EQ(prices_->Calls().updates.size(), 1u);

  auto backoff = Received(topic, R"({"type":"cmd.config.get_refresh_backoff",)"
                                 R"("serv":"energy_price","val_t":"null","ver":"1"})");
  // 76 + 19 = 95. Nothing has set the backoff, so the answer is the default of 45 minutes, written
  // "45m0s" with the zero seconds kept.
  ASSERT_THAT(Deliver(routes_, backoff), ElementsAre(95u));
  auto reply = routes_[95].handler->Handle(backoff);
  ASSERT_TRUE(reply && reply->Payload);
  EXPECT_EQ(reply->Payload->Type, "evt.config.refresh_backoff_report");
  EXPECT_EQ(reply->Payload->GetStringValue(), "45m0s");

  // The configure command stores the four settings in the configuration file.
  auto configure = Received(topic, R"({"type":"cmd.config.configure_energy_price",)"
                                   R"("serv":"energy_price","val_t":"object","ver":"1",)"
                                   R"("val":{"delivery_area":"SE3","vat_rate":25,)"
                                   R"("energy_operator":"Ellevio","manual_tariff":null}})");
  ASSERT_THAT(Deliver(routes_, configure), ElementsAre(99u));
  // A second service reads the same directory from scratch, so the values must have reached the
  // file. Asking config_ would pass even if they were held only in memory. The null tariff is sent
  // but not compared.
  auto reloaded = config::NewConfigService(dir_.path(), dir_.path(), base::SystemClock::Instance());
  ASSERT_TRUE(reloaded->Load());
  EXPECT_EQ(reloaded->GetEnergyPriceDeliveryArea(), "SE3");
  EXPECT_EQ(reloaded->GetEnergyPriceVatRate(), 25);
  EXPECT_EQ(reloaded->GetEnergyPriceEnergyOperator(), "Ellevio");
}

// Then the balance guard's 24: its eligible devices first, then its own section of the
// configuration, which names "balancing_backoff" as the file stores it.
TEST_F(RouteList, TheBalanceGuardGroupFollowsTheEnergyPriceGroup) {
  const std::string topic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";
  auto eligible =
      Received(topic, R"({"type":"cmd.balance_guard.get_eligible_devices","serv":"balance_guard",)"
                      R"("val_t":"null","ver":"1"})");
  EXPECT_THAT(Deliver(routes_, eligible), ElementsAre(100u));

  // Sets 50 seconds so that "50s" in the report can only come from this call's value under the key
  // being checked. The old key must be absent, as a reader finding both could not tell which one
  // counts.
  ASSERT_TRUE(config_->Set(balanceguard::settings::kBalancingBackoff, std::chrono::seconds(50)));
  auto get = Received(topic, R"({"type":"cmd.config.get_report","serv":"balance_guard",)"
                             R"("val_t":"null","ver":"1"})");
  ASSERT_THAT(Deliver(routes_, get), ElementsAre(101u));
  auto reply = routes_[101].handler->Handle(get);
  ASSERT_TRUE(reply && reply->Payload);
  EXPECT_EQ(reply->Payload->Type, "evt.config.report");
  auto json = reply->Payload->SerializeToJson();
  ASSERT_TRUE(json);
  const auto val = nlohmann::json::parse(*json)["val"];
  EXPECT_EQ(val["balancing_backoff_v2"], "50s");
  EXPECT_FALSE(val.contains("balancing_backoff"));
  // Unlike the report at 15, which nests one section per component, this one puts the guard's own
  // settings directly under "val".
  EXPECT_FALSE(val.contains("loadwarden"));

  auto last = Received(topic, R"({"type":"cmd.config.set_report_internals",)"
                              R"("serv":"balance_guard","val_t":"bool","val":true,"ver":"1"})");
  // 100 + 23 = 123, the last of the group. Reading the setting back shows that the accepted
  // message also took effect.
  EXPECT_THAT(Deliver(routes_, last), ElementsAre(123u));
  EXPECT_TRUE(config_->GetBalanceGuardReportInternals());
}

// Then the schedule's 18.
TEST_F(RouteList, TheScheduleCommandsFollowTheBalanceGuardGroup) {
  const std::string topic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";
  auto active = Received(topic, R"({"type":"cmd.schedule.get_active_schedule","serv":"schedule",)"
                                R"("val_t":"null","ver":"1"})");
  EXPECT_THAT(Deliver(routes_, active), ElementsAre(125u));
  // The schedule's settings answer for its own service only.
  ExpectOnlyAnswer(140,
                   Received(topic, R"({"type":"cmd.config.get_reporter_interval",)"
                                   R"("serv":"schedule","val_t":"null","ver":"1"})"),
                   "evt.config.reporter_interval_report", "30s");
}

// Last, the activation reporter's 10. Its "reporter_interval" shares the name and service of the
// loadwarden status report's: a get or a set is served by both, first the status report's.
TEST_F(RouteList, TheActivationReporterSettingsComeLast) {
  const std::string topic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";
  // Gives the activation reporter's interval a value of its own, so the reply from 142 can be told
  // apart from the status report's interval at 20. Twelve hours is written "12h0m0s".
  ASSERT_TRUE(config_->Set(reporter::settings::kInterval, std::chrono::hours(12)));
  auto get = Received(topic, R"({"type":"cmd.config.get_reporter_interval",)"
                             R"("serv":"loadwarden","val_t":"null","ver":"1"})");
  ASSERT_THAT(Deliver(routes_, get), ElementsAre(20u, 142u));
  auto reply = routes_[142].handler->Handle(get);
  ASSERT_TRUE(reply && reply->Payload);
  EXPECT_EQ(reply->Payload->GetStringValue(), "12h0m0s");
  auto set = Received(topic, R"({"type":"cmd.config.set_reporter_interval",)"
                             R"("serv":"loadwarden","val_t":"string","val":"1m","ver":"1"})");
  // One set reaches both routes, 21 and 143, so a sender cannot change one of the two intervals
  // alone with this message.
  EXPECT_THAT(Deliver(routes_, set), ElementsAre(21u, 143u));

  auto last = Received(topic, R"({"type":"cmd.config.set_reporter_force_send_days",)"
                              R"("serv":"loadwarden","val_t":"int","val":5,"ver":"1"})");
  // 142 + 9 = 151, the last index of a list of 152.
  EXPECT_THAT(Deliver(routes_, last), ElementsAre(151u));
  EXPECT_EQ(config_->GetReporterForceSendDays(), 5);
}

// The message each route of the list is for, route by route: its topic (the app's command topic
// unless named), service and type.
constexpr char kApp[] = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";
constexpr char kCorlund[] = "pt:j1/mt:evt/rt:app/rn:corlund/ad:1";
constexpr char kCloud[] = "pt:j1/mt:evt/rt:cloud/rn:loadwarden/ad:energy_price";
// A command addressed to a device's switch service, not to this app; the store's last route, at
// 13, takes it.
constexpr char kDevice[] = "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:1_0";
// topic stands last because aggregate initialisation can leave out only trailing members; a row
// with two strings gets kApp.
struct Served {
  const char* serv;
  const char* type;
  const char* topic = kApp;
};
// A row's position is its route's index, and the numbers in the section comments are those of the
// first row below them. A new route needs its row at the same place, and every later number moves
// by one. Two messages appear twice on purpose: the loadwarden get and set of "reporter_interval",
// at 20 and 21 and again at 142 and 143.
const Served kServed[] = {
    // 0: the log level
    {"loadwarden", "cmd.log.set_level"},
    {"loadwarden", "cmd.log.get_level"},
    // 2: the inventory notification
    {"corlund", "evt.pd7.notify", kCorlund},
    // 3: the device store
    {"meter_elec", "evt.meter.report"},
    {"meter_elec", "evt.meter_ext.report"},
    {"chargepoint", "evt.state.report"},
    {"thermostat", "evt.mode.report"},
    {"water_heater", "evt.mode.report"},
    {"out_bin_switch", "evt.binary.report"},
    {"chargepoint", "evt.current_session.report"},
    {"chargepoint", "evt.max_current.report"},
    {"chargepoint", "evt.cable_lock.report"},
    {"chargepoint", "evt.phase_mode.report"},
    {"out_bin_switch", "cmd.binary.set", kDevice},
    // 14: loadwarden
    {"loadwarden", "cmd.loadwarden.get_status"},
    {"loadwarden", "cmd.config.get_report"},
    {"loadwarden", "cmd.config.get_enabled"},
    {"loadwarden", "cmd.config.set_enabled"},
    {"loadwarden", "cmd.config.get_guard_interval"},
    {"loadwarden", "cmd.config.set_guard_interval"},
    {"loadwarden", "cmd.config.get_reporter_interval"},
    {"loadwarden", "cmd.config.set_reporter_interval"},
    {"loadwarden", "cmd.config.get_execution_cooldown"},
    {"loadwarden", "cmd.config.set_execution_cooldown"},
    {"loadwarden", "cmd.config.get_disable_charger_phase_balancing"},
    {"loadwarden", "cmd.config.set_disable_charger_phase_balancing"},
    {"loadwarden", "cmd.config.get_disable_charger_pausing"},
    {"loadwarden", "cmd.config.set_disable_charger_pausing"},
    {"loadwarden", "cmd.config.get_prime_integrity_check_interval"},
    {"loadwarden", "cmd.config.set_prime_integrity_check_interval"},
    {"loadwarden", "cmd.config.get_store_measurement_retention"},
    {"loadwarden", "cmd.config.set_store_measurement_retention"},
    {"loadwarden", "cmd.config.get_store_max_power_refresh_interval"},
    {"loadwarden", "cmd.config.set_store_max_power_refresh_interval"},
    {"loadwarden", "cmd.config.get_extractor_whitelist"},
    {"loadwarden", "cmd.config.set_extractor_whitelist"},
    {"loadwarden", "cmd.config.get_extractor_thermostat_up_modes"},
    {"loadwarden", "cmd.config.set_extractor_thermostat_up_modes"},
    {"loadwarden", "cmd.config.get_extractor_thermostat_down_modes"},
    {"loadwarden", "cmd.config.set_extractor_thermostat_down_modes"},
    {"loadwarden", "cmd.config.get_extractor_water_heater_up_modes"},
    {"loadwarden", "cmd.config.set_extractor_water_heater_up_modes"},
    {"loadwarden", "cmd.config.get_extractor_water_heater_down_modes"},
    {"loadwarden", "cmd.config.set_extractor_water_heater_down_modes"},
    // 44: max guard
    {"max_guard", "cmd.max_guard.get_eligible_devices"},
    {"max_guard", "cmd.max_guard.get_energy_status"},
    {"max_guard", "cmd.config.get_report"},
    {"max_guard", "cmd.config.get_hourly_energy_limit"},
    {"max_guard", "cmd.config.set_hourly_energy_limit"},
    {"max_guard", "cmd.config.get_controlled_devices"},
    {"max_guard", "cmd.config.set_controlled_devices"},
    {"max_guard", "cmd.config.get_safety_buffer"},
    {"max_guard", "cmd.config.set_safety_buffer"},
    {"max_guard", "cmd.config.get_guard_interval"},
    {"max_guard", "cmd.config.set_guard_interval"},
    {"max_guard", "cmd.config.get_power_refresh_interval"},
    {"max_guard", "cmd.config.set_power_refresh_interval"},
    {"max_guard", "cmd.config.get_scale_down_period"},
    {"max_guard", "cmd.config.set_scale_down_period"},
    {"max_guard", "cmd.config.get_tolerance_period"},
    {"max_guard", "cmd.config.set_tolerance_period"},
    {"max_guard", "cmd.config.get_minimal_time_left"},
    {"max_guard", "cmd.config.set_minimal_time_left"},
    {"max_guard", "cmd.config.get_reporter_interval"},
    {"max_guard", "cmd.config.set_reporter_interval"},
    // 65: price guard
    {"price_guard", "cmd.price_guard.get_eligible_devices"},
    {"price_guard", "cmd.price_guard.get_optimization_schedule"},
    {"price_guard", "cmd.config.get_report"},
    {"price_guard", "cmd.config.get_controlled_devices"},
    {"price_guard", "cmd.config.set_controlled_devices"},
    {"price_guard", "cmd.config.get_demarcation_percentile"},
    {"price_guard", "cmd.config.set_demarcation_percentile"},
    {"price_guard", "cmd.config.get_reporter_interval"},
    {"price_guard", "cmd.config.set_reporter_interval"},
    {"price_guard", "cmd.config.set_charging_schedule"},
    {"price_guard", "cmd.config.get_charging_schedule"},
    // 76: energy price
    {"energy_price", "cmd.energy_price.get_report"},
    {"energy_price", "cmd.energy_price.get_schedule_report"},
    {"energy_price", "evt.energy_price.schedule_report", kCloud},
    {"energy_price", "cmd.energy_price.get_aggregated_schedule_report"},
    {"energy_price", "cmd.config.get_report"},
    {"energy_price", "cmd.config.get_delivery_area"},
    {"energy_price", "cmd.config.set_delivery_area"},
    {"energy_price", "cmd.config.get_vat_rate"},
    {"energy_price", "cmd.config.set_vat_rate"},
    {"energy_price", "cmd.config.get_energy_operator"},
    {"energy_price", "cmd.config.set_energy_operator"},
    {"energy_price", "cmd.config.get_manual_tariff"},
    {"energy_price", "cmd.config.set_manual_tariff"},
    {"energy_price", "cmd.config.get_reporting_enabled"},
    {"energy_price", "cmd.config.set_reporting_enabled"},
    {"energy_price", "cmd.config.get_reporting_interval"},
    {"energy_price", "cmd.config.set_reporting_interval"},
    {"energy_price", "cmd.config.get_refresh_timeout"},
    {"energy_price", "cmd.config.set_refresh_timeout"},
    {"energy_price", "cmd.config.get_refresh_backoff"},
    {"energy_price", "cmd.config.set_refresh_backoff"},
    {"energy_price", "cmd.config.get_schedule_retention"},
    {"energy_price", "cmd.config.set_schedule_retention"},
    {"energy_price", "cmd.config.configure_energy_price"},
    // 100: balance guard
    {"balance_guard", "cmd.balance_guard.get_eligible_devices"},
    {"balance_guard", "cmd.config.get_report"},
    {"balance_guard", "cmd.config.get_controlled_devices"},
    {"balance_guard", "cmd.config.set_controlled_devices"},
    {"balance_guard", "cmd.config.get_fuse_limit"},
    {"balance_guard", "cmd.config.set_fuse_limit"},
    {"balance_guard", "cmd.config.get_sensitivity"},
    {"balance_guard", "cmd.config.set_sensitivity"},
    {"balance_guard", "cmd.config.get_balancing_backoff"},
    {"balance_guard", "cmd.config.set_balancing_backoff"},
    {"balance_guard", "cmd.config.get_overload_backoff"},
    {"balance_guard", "cmd.config.set_overload_backoff"},
    {"balance_guard", "cmd.config.get_phase_change_backoff"},
    {"balance_guard", "cmd.config.set_phase_change_backoff"},
    {"balance_guard", "cmd.config.get_pause_backoff"},
    {"balance_guard", "cmd.config.set_pause_backoff"},
    {"balance_guard", "cmd.config.get_initial_pause_interval"},
    {"balance_guard", "cmd.config.set_initial_pause_interval"},
    {"balance_guard", "cmd.config.get_guard_interval"},
    {"balance_guard", "cmd.config.set_guard_interval"},
    {"balance_guard", "cmd.config.get_reporter_interval"},
    {"balance_guard", "cmd.config.set_reporter_interval"},
    {"balance_guard", "cmd.config.get_report_internals"},
    {"balance_guard", "cmd.config.set_report_internals"},
    // 124: schedule
    {"schedule", "cmd.schedule.get_schedule"},
    {"schedule", "cmd.schedule.get_active_schedule"},
    {"schedule", "cmd.schedule.get_effective_schedule"},
    {"schedule", "cmd.schedule.add_schedule_override"},
    {"schedule", "cmd.schedule.remove_schedule_override"},
    {"schedule", "cmd.schedule.get_active_balancing_actions"},
    {"schedule", "cmd.schedule.get_scaling_logs"},
    {"schedule", "cmd.schedule.get_balancing_logs"},
    {"schedule", "cmd.config.get_schedule_retention"},
    {"schedule", "cmd.config.set_schedule_retention"},
    {"schedule", "cmd.config.get_recent_schedule_retention"},
    {"schedule", "cmd.config.set_recent_schedule_retention"},
    {"schedule", "cmd.config.get_log_retention"},
    {"schedule", "cmd.config.set_log_retention"},
    {"schedule", "cmd.config.get_recent_log_retention"},
    {"schedule", "cmd.config.set_recent_log_retention"},
    {"schedule", "cmd.config.get_reporter_interval"},
    {"schedule", "cmd.config.set_reporter_interval"},
    // 142: activation reporter
    {"loadwarden", "cmd.config.get_reporter_interval"},
    {"loadwarden", "cmd.config.set_reporter_interval"},
    {"loadwarden", "cmd.config.get_reporter_timeout"},
    {"loadwarden", "cmd.config.set_reporter_timeout"},
    {"loadwarden", "cmd.config.get_reporter_jitter"},
    {"loadwarden", "cmd.config.set_reporter_jitter"},
    {"loadwarden", "cmd.config.get_reporter_last_send_at"},
    {"loadwarden", "cmd.config.set_reporter_last_send_at"},
    {"loadwarden", "cmd.config.get_reporter_force_send_days"},
    {"loadwarden", "cmd.config.set_reporter_force_send_days"},
};

// Each route takes the message of its own row and of every row naming the same message (the
// activation reporter's "reporter_interval" and the loadwarden one's), and no other.
TEST_F(RouteList, EveryRouteServesItsOwnMessageInItsPlace) {
  // Must be fatal: the loops below run to the number of routes and messages but index kServed with
  // both, so a list longer than the table would read past its end.
  ASSERT_EQ(routes_.size(), std::size(kServed));
  std::vector<trelkit::Message> messages;
  for (const auto& s : kServed) {
    // Doubled braces are fmt's escape for a single one. The arguments go in as type then service,
    // the reverse of their order in Served. Every value is null, even for the sets, which does no
    // harm as this test calls only Accepts and runs no handler.
    messages.push_back(
        Received(s.topic, fmt::format(R"({{"type":"{}","serv":"{}",)"
                                      R"("src":"tessel-app","val_t":"null","ver":"1"}})",
                                      s.type, s.serv)));
  }
  // At least one side of each comparison must be a string_view; comparing two const char pointers
  // would compare addresses, not text.
  auto same = [](const Served& a, const Served& b) {
    return std::string_view(a.serv) == b.serv && std::string_view(a.type) == b.type &&
           std::string_view(a.topic) == b.topic;
  };
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    for (std::size_t j = 0; j < messages.size(); ++j) {
      // Checks both directions at once: a route refusing its own message fails, and so does one
      // taking another's. With 152 routes and 152 messages that is 23104 pairs, of which 156 must
      // be accepted: 152 for each route with its own row, and 4 for the repeated
      // "reporter_interval" rows, 20 with 142 and 21 with 143, each both ways. EXPECT lets the
      // loop finish, so one run lists every mismatch.
      EXPECT_EQ(routes_[i].Accepts(messages[j]), same(kServed[i], kServed[j]))
          << "route " << i << " and the message of row " << j << " (" << kServed[j].serv << " "
          << kServed[j].type << ")";
    }
  }
}

}  // namespace
}  // namespace loadwarden::routing
