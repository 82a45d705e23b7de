/*
 * Exercises the price guard's routes through the route rig, with a real manager and validator over
 * fake configuration, devices and prices. The fixture fills the store and the configuration,
 * builds the routes and starts the rig, so each test begins with boiler 5, charger 9 and
 * thermostat 13. The tests check which command each route accepts, then the exact replies, errors
 * and change events of a sequence of requests, and last that the two queries answer from the
 * present state. Requests in one test share the configuration, so earlier ones shape later
 * answers.
 */
#include "internal/priceguard/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "brackenfold/config/testing/route_rig.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_store.h"
#include "internal/priceguard/testing/fakes.h"
#include "internal/schedule/testing/fake_scheduler.h"
#include "trelkit/testing/app_client.h"

namespace loadwarden::priceguard {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kCommandTopic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";

// Holds one set of collaborators per test; GoogleTest builds a new fixture for each, so settings
// made by one test are gone in the next.
class PriceGuardRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    store_->SetDevices(
        {devicemanager::testing::NewTestWaterBoiler(5, base::SystemClock::Instance()),
         devicemanager::testing::NewTestLoadBalancingCapableCarCharger(
             9, base::SystemClock::Instance()),
         devicemanager::testing::NewTestRoomThermostat(13, base::SystemClock::Instance())});
    // Written straight to the configuration, past the routes and their eligibility check, as the
    // starting value for the first get.
    cfg_->Set(settings::kControlledDevices, {5});
    routes_ =
        Route(cfg_, manager_, rig_.Bus(), NewChargingSchedulesValidator(NewDeviceProvider(store_)));
    // A failed assertion here is fatal, and GoogleTest then skips the test body.
    ASSERT_TRUE(rig_.Start(routes_));
  }

  brackenfold::config::testing::RouteRig rig_{kServiceName};
  std::shared_ptr<testing::FakeConfigService> cfg_ = std::make_shared<testing::FakeConfigService>();
  std::shared_ptr<devicemanager::testing::FakeStore> store_ =
      std::make_shared<devicemanager::testing::FakeStore>();
  // Members are initialised in the order they are declared, so cfg_ and store_ must stay above
  // manager_; otherwise it would be built from pointers that do not exist yet.
  std::shared_ptr<Manager> manager_ =
      NewManager(cfg_, store_, std::make_shared<testing::FakeEnergyPriceManager>(),
                 std::make_shared<schedule::testing::FakeScheduler>(base::SystemClock::Instance()),
                 base::SystemClock::Instance());
  std::vector<brackenfold::router::Routing> routes_;
};

LW_BROKER_TESTS("PriceGuardRoutes.*");

// Sends no request: it asks each route whether it would accept a message. 11 types for two
// services against 11 routes make 242 checks, and each type must match at its own index alone.
TEST_F(PriceGuardRoutes, EachRouteTakesItsOwnTypeInOrder) {
  const std::vector<std::string> types = {"cmd.price_guard.get_eligible_devices",
                                          "cmd.price_guard.get_optimization_schedule",
                                          "cmd.config.get_report",
                                          "cmd.config.get_controlled_devices",
                                          "cmd.config.set_controlled_devices",
                                          "cmd.config.get_demarcation_percentile",
                                          "cmd.config.set_demarcation_percentile",
                                          "cmd.config.get_reporter_interval",
                                          "cmd.config.set_reporter_interval",
                                          "cmd.config.set_charging_schedule",
                                          "cmd.config.get_charging_schedule"};
  ASSERT_EQ(routes_.size(), types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    SCOPED_TRACE(types[i]);
    // max_guard stands for a foreign service: with the same type, no route may accept it, which
    // matters for the cmd.config types, whose names carry no service.
    for (const auto& service : {"price_guard", "max_guard"}) {
      const auto m = trelkit::testing::ReceivedCommand(kCommandTopic, service, types[i]);
      for (std::size_t j = 0; j < routes_.size(); ++j)
        EXPECT_EQ(routes_[j].Accepts(m), i == j && std::string(service) == "price_guard") << j;
    }
  }
}

TEST_F(PriceGuardRoutes, AnswerWithTheirTexts) {
  cfg_->SetPriceGuardConfigJSON(
      std::string(R"({"controlled_devices":[5],"demarcation_percentile":50})"));
  // Two enabled entries for one charger on neighbouring days, at hour 23 of day 0 and hour 3 of
  // day 1. They must be refused, so the overlap check has to look across midnight.
  const std::string overlapping =
      R"([{"device_id":9,"schedules":[{"enabled":true,"days_of_week":[1],"hour":3,)"
      R"("guaranteed_hours":3},{"enabled":true,"days_of_week":[0],"hour":23,)"
      R"("guaranteed_hours":1}]}])";
  const std::string weekdays =
      R"([{"device_id":9,"schedules":[{"enabled":true,"days_of_week":[1,2,3,4,5],"hour":7,)"
      R"("guaranteed_hours":4}]}])";
  struct Case {
    std::string type, val_t, val;
    std::string reply;                      // the reply type, or "" for the error report
    std::string answer;                     // the reply's value as JSON, or the error text
    std::vector<std::string> changes = {};  // the change events the request published
  };
  // Prefix of a refusal by a setting's check. The int sent where int_array is expected is refused
  // without it, as a wrong type and not as a bad value.
  const std::string validation = "config: failed to validate setting: ";
  // The order matters, as each case starts from what the accepted sets before it stored. The
  // controlled devices go from [5] to [9,5], stay so through two refusals and end as []. The
  // percentile's limits 0 and 100 are exclusive, so 1 and 99 are the outermost values accepted. A
  // set of the interval answers the text as sent, 90m, while the next get answers the stored
  // duration as 1h30m0s.
  for (const auto& c : std::vector<Case>{
           {"cmd.config.get_report", "null", "null", "evt.config.report",
            R"({"controlled_devices":[5],"demarcation_percentile":50})"},
           {"cmd.config.get_controlled_devices", "null", "null",
            "evt.config.controlled_devices_report", "[5]"},
           {"cmd.config.set_controlled_devices",
            "int_array",
            "[9,5]",
            "evt.config.controlled_devices_report",
            "[9,5]",
            {"price_guard/controlled_devices"}},
           {"cmd.config.get_controlled_devices", "null", "null",
            "evt.config.controlled_devices_report", "[9,5]"},
           {"cmd.config.set_controlled_devices", "int_array", "[5,13]", "",
            validation + "config: device with id 13 is not eligible for price guard"},
           {"cmd.config.set_controlled_devices", "int", "5", "",
            "config: message value type int does not match the expected type int_array"},
           {"cmd.config.set_controlled_devices",
            "int_array",
            "[]",
            "evt.config.controlled_devices_report",
            "[]",
            {"price_guard/controlled_devices"}},
           {"cmd.config.get_demarcation_percentile", "null", "null",
            "evt.config.demarcation_percentile_report", "50"},
           {"cmd.config.set_demarcation_percentile", "int", "0", "",
            validation + "config: provided value 0 must be greater than the minimum allowed "
                         "value: 0"},
           {"cmd.config.set_demarcation_percentile", "int", "100", "",
            validation + "config: provided value 100 must be lesser than than the maximum "
                         "allowed value: 100"},
           {"cmd.config.set_demarcation_percentile", "int", "1",
            "evt.config.demarcation_percentile_report", "1"},
           {"cmd.config.set_demarcation_percentile", "int", "99",
            "evt.config.demarcation_percentile_report", "99"},
           {"cmd.config.get_demarcation_percentile", "null", "null",
            "evt.config.demarcation_percentile_report", "99"},
           {"cmd.config.get_reporter_interval", "null", "null",
            "evt.config.reporter_interval_report", R"("30s")"},
           {"cmd.config.set_reporter_interval", "string", R"("90m")",
            "evt.config.reporter_interval_report", R"("90m")"},
           {"cmd.config.get_reporter_interval", "null", "null",
            "evt.config.reporter_interval_report", R"("1h30m0s")"},
           {"cmd.config.set_charging_schedule", "object", overlapping, "",
            validation + "overlapping charging schedules for device ID 9"},
           {"cmd.config.get_charging_schedule", "null", "null",
            "evt.config.charging_schedule_report", "null"},
           {"cmd.config.set_charging_schedule",
            "object",
            weekdays,
            "evt.config.charging_schedule_report",
            weekdays,
            {"price_guard/charging_schedule"}},
           {"cmd.config.get_charging_schedule", "null", "null",
            "evt.config.charging_schedule_report", weekdays},
           {"cmd.price_guard.get_optimization_schedule", "string", R"("heating")", "",
            "adapter: provided category is invalid: config: category must be one of "
            "water_heating, car_charging, got heating instead"},
           {"cmd.price_guard.get_optimization_schedule", "int", "3", "",
            "adapter: provided category has an incorrect format: wrong value type. expected "
            "string, got 3"},
       }) {
    SCOPED_TRACE(c.type + " " + c.val);
    auto answer = rig_.Ask(c.type, c.val_t, c.val);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["serv"], "price_guard");
    if (c.reply.empty()) {
      EXPECT_EQ((*answer)["type"], "evt.error.report");
      EXPECT_EQ((*answer)["props"]["msg"], c.answer);
    } else {
      EXPECT_EQ((*answer)["type"], c.reply);
      EXPECT_EQ((*answer)["val"], nlohmann::json::parse(c.answer));
    }
    // Compared for every case, so a get or a refused set that published an event would fail too;
    // the accepted sets of the percentile and the interval are also expected to publish none.
    EXPECT_EQ(rig_.Changes(), c.changes);
  }
  // Refused sets changed nothing; the accepted ones were stored as sent.
  EXPECT_THAT(cfg_->GetPriceGuardControlledDevices(), IsEmpty());
  EXPECT_EQ(cfg_->GetPriceGuardDemarcationPercentile(), 99);
  EXPECT_EQ(cfg_->GetPriceGuardReporterInterval(), 90min);
}

TEST_F(PriceGuardRoutes, EligibleDevicesAndOptimizationScheduleAreBuiltAfresh) {
  for (int i = 0; i < 2; ++i) {  // answered every time, whatever was reported
    auto devices = rig_.Ask("cmd.price_guard.get_eligible_devices", "null", "null");
    ASSERT_TRUE(devices);
    EXPECT_EQ((*devices)["type"], "evt.price_guard.eligible_devices_report");
    EXPECT_EQ((*devices)["val_t"], "object");
    std::vector<std::int64_t> ids;
    for (const auto& d : (*devices)["val"]) ids.push_back(d["id"]);
    // 13 is missing because a thermostat is not eligible.
    EXPECT_THAT(ids, ElementsAre(5, 9));
  }
  // Changes the setting without going through a route; the next answer must show it, which a list
  // kept from start-up would not.
  cfg_->SetLoadwardenDisableChargerPausing(true);
  auto devices = rig_.Ask("cmd.price_guard.get_eligible_devices", "null", "null");
  ASSERT_TRUE(devices);
  ASSERT_EQ((*devices)["val"].size(), 1u);

  // Without a valid price schedule: the one fallback period of the category.
  auto schedule =
      rig_.Ask("cmd.price_guard.get_optimization_schedule", "string", R"("car_charging")");
  // The fake price manager was given no schedule and answers with an error; the manager turns that
  // into a period, not an error reply.
  ASSERT_TRUE(schedule);
  EXPECT_EQ((*schedule)["type"], "evt.price_guard.optimization_schedule_report");
  ASSERT_EQ((*schedule)["val"].size(), 1u);
  EXPECT_EQ((*schedule)["val"][0]["category"], "car_charging");
  EXPECT_EQ((*schedule)["val"][0]["reason"], "missing_price_data");
  // Without prices the category's devices are to run, not to stay off.
  EXPECT_EQ((*schedule)["val"][0]["active"], true);
}

}  // namespace
}  // namespace loadwarden::priceguard
