/*
 * Tests the max guard's route table, mostly by sending commands through a broker and reading the
 * replies. The fixture wires Route to a fake settings service and a fake manager, so a test sets
 * up state in the fakes, asks through the rig, then checks the reply, the stored values and the
 * published changes. The cases cover the order and matching of the routes, the queries, accepted
 * sets and refused sets.
 */
#include "internal/maxguard/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "brackenfold/config/testing/route_rig.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/maxguard/testing/fake_config_service.h"
#include "internal/maxguard/testing/fake_manager.h"
#include "trelkit/testing/app_client.h"

namespace loadwarden::maxguard {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace dmtesting = devicemanager::testing;

// Used only where messages are offered to the routes directly, without a trip through the broker.
constexpr const char* kCommandTopic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";

// GoogleTest builds a new fixture for each test, so stored sets and recorded changes start afresh;
// the checks on their exact number or emptiness depend on that.
class MaxGuardRoutesOverTheBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    // Out of id order, as the store may hold them.
    manager_->SetEligibleDevices(
        {dmtesting::NewTestWaterBoiler(9, base::SystemClock::Instance()),
         dmtesting::NewTestRoomThermostat(3, base::SystemClock::Instance()),
         dmtesting::NewTestLoadBalancingCapableCarCharger(5, base::SystemClock::Instance())});
    routes_ = Route(cfg_, manager_, rig_.Bus());
    // The devices and routes must be in place before this, as the rig starts with the finished
    // table. A fatal failure here keeps the test body from running.
    ASSERT_TRUE(rig_.Start(routes_));
  }

  brackenfold::config::testing::RouteRig rig_{"max_guard"};
  std::shared_ptr<testing::FakeConfigService> cfg_ = std::make_shared<testing::FakeConfigService>();
  std::shared_ptr<testing::FakeManager> manager_ = std::make_shared<testing::FakeManager>();
  std::vector<brackenfold::router::Routing> routes_;
};

LW_BROKER_TESTS("MaxGuardRoutesOverTheBroker.*");

TEST_F(MaxGuardRoutesOverTheBroker, TheTableInOrder) {
  ASSERT_EQ(routes_.size(), 21u);
  // The expected table: three fixed types at 0 to 2, then a get and a set per setting. Setting k,
  // counted from 0, has its get at 3 + 2k and its set at 4 + 2k, so controlled_devices is at 5 and
  // 6 and the last set at 20.
  std::vector<std::string> types = {"cmd.max_guard.get_eligible_devices",
                                    "cmd.max_guard.get_energy_status", "cmd.config.get_report"};
  for (const auto* s : {"hourly_energy_limit", "controlled_devices", "safety_buffer",
                        "guard_interval", "power_refresh_interval", "scale_down_period",
                        "tolerance_period", "minimal_time_left", "reporter_interval"}) {
    types.push_back(std::string("cmd.config.get_") + s);
    types.push_back(std::string("cmd.config.set_") + s);
  }
  // Each route takes exactly its own type of the service, and nothing of another service.
  for (std::size_t i = 0; i < types.size(); ++i) {
    SCOPED_TRACE(types[i]);
    for (const auto& service : {"max_guard", "loadwarden"}) {
      const auto m = trelkit::testing::ReceivedCommand(kCommandTopic, service, types[i]);
      // Every type is offered to every route, so a route that matches too much fails as surely as
      // one that matches nothing. Only i == j under "max_guard" may be accepted; under
      // "loadwarden" all 21 must decline.
      for (std::size_t j = 0; j < routes_.size(); ++j)
        EXPECT_EQ(routes_[j].Accepts(m), i == j && std::string(service) == "max_guard") << j;
    }
  }
}

TEST_F(MaxGuardRoutesOverTheBroker, EligibleDevicesByIDEnergyStatusAndReport) {
  auto devices = rig_.Ask("cmd.max_guard.get_eligible_devices", "null", "null");
  ASSERT_TRUE(devices);
  EXPECT_EQ((*devices)["type"], "evt.max_guard.eligible_devices_report");
  EXPECT_EQ((*devices)["serv"], "max_guard");
  EXPECT_EQ((*devices)["val_t"], "object");
  std::vector<std::int64_t> ids;
  for (const auto& d : (*devices)["val"]) ids.push_back(d["id"]);
  // SetUp gave the devices as 9, 3, 5, so this order shows that the reply is sorted and not passed
  // on as held.
  EXPECT_THAT(ids, ElementsAre(3, 5, 9));
  // The first entry is device 3, the room thermostat.
  EXPECT_EQ((*devices)["val"][0]["category"], "heating");

  EnergyStatus status;
  status.Time = base::Time::Date(2024, 3, 5, 10, 30, 0, 0, base::Zone::UTC());
  status.EnergyLimit = 15;
  status.SafetyBuffer = 0.05;
  status.Energy = 6;
  status.Power = 4000;
  manager_->SetEnergyStatus(status);
  auto report = rig_.Ask("cmd.max_guard.get_energy_status", "null", "null");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["type"], "evt.max_guard.energy_status_report");
  EXPECT_EQ((*report)["val_t"], "object");
  // The expected value comes from the same Report() the route calls, so this checks that the
  // status arrives whole, not that its figures are right.
  auto expected = base::json::Write(status.Report());
  ASSERT_TRUE(expected);
  EXPECT_EQ((*report)["val"], nlohmann::json::parse(*expected));

  // From here the manager returns an error instead of a status; the router must turn it into an
  // error report with the text unaltered.
  manager_->SetEnergyStatus(
      base::Fail("max_guard: no main electricity meter was found in the device store"));
  auto failed = rig_.Ask("cmd.max_guard.get_energy_status", "null", "null");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["type"], "evt.error.report");
  EXPECT_EQ((*failed)["props"]["msg"],
            "max_guard: no main electricity meter was found in the device store");

  const std::string json =
      R"({"hourly_energy_limit":12,"controlled_devices":[3],"guard_interval":"30s"})";
  cfg_->Update([&](auto& v) { v.configJSON = json; });
  auto section = rig_.Ask("cmd.config.get_report", "null", "null");
  ASSERT_TRUE(section);
  EXPECT_EQ((*section)["type"], "evt.config.report");
  EXPECT_EQ((*section)["serv"], "max_guard");
  EXPECT_EQ((*section)["val_t"], "object");
  // Both sides are parsed first, so spacing and key order do not matter.
  EXPECT_EQ((*section)["val"], nlohmann::json::parse(json));
}

TEST_F(MaxGuardRoutesOverTheBroker, SetsReplyTheValueAsReceivedAndGetsAreCanonical) {
  struct Case {
    std::string setting, val_t, val, get;
  };
  // Each row gives the value sent and the text a later get returns. Durations come back in normal
  // form, "90s" as "1m30s" and "15m" as "15m0s". The values 30, 0.01 and 0.5 sit on the limits and
  // must be accepted. Rows run in order on one settings service, so the empty device list replaces
  // [9,3].
  const std::vector<Case> cases = {
      {"hourly_energy_limit", "float", "30", "30"},
      {"hourly_energy_limit", "float", "0.5", "0.5"},
      {"controlled_devices", "int_array", "[9,3]", "[9,3]"},
      {"controlled_devices", "int_array", "[]", "[]"},
      {"safety_buffer", "float", "0.01", "0.01"},
      {"safety_buffer", "float", "0.5", "0.5"},
      {"guard_interval", "string", R"("90s")", R"("1m30s")"},
      {"power_refresh_interval", "string", R"("0s")", R"("0s")"},
      {"scale_down_period", "string", R"("15m")", R"("15m0s")"},
      {"tolerance_period", "string", R"("1h")", R"("1h0m0s")"},
      {"minimal_time_left", "string", R"("2m30s")", R"("2m30s")"},
      {"reporter_interval", "string", R"("0s")", R"("0s")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting + " " + c.val);
    // A fatal assertion inside the helper ends only the helper; the macro ends the test as well,
    // at the row named by the trace.
    ASSERT_NO_FATAL_FAILURE(rig_.ExpectSetThenGet(c.setting, c.val_t, c.val, c.val, c.get));
  }
  EXPECT_EQ(cfg_->Sets().size(), cases.size());
  // Only the controlled devices announce their change, the empty list too.
  EXPECT_THAT(rig_.Changes(),
              ElementsAre("max_guard/controlled_devices", "max_guard/controlled_devices"));
  // The typed getters show that the texts were stored as real durations and that the last device
  // list won.
  EXPECT_EQ(cfg_->GetMaxGuardScaleDownPeriod(), 15min);
  EXPECT_EQ(cfg_->GetMaxGuardPowerRefreshInterval(), 0s);
  EXPECT_THAT(cfg_->GetMaxGuardControlledDevices(), IsEmpty());
}

TEST_F(MaxGuardRoutesOverTheBroker, RefusedSetsSayWhyAndChangeNothing) {
  const std::string invalid = "config: failed to validate setting: ";
  const std::string negative = invalid + "config: duration cannot be negative";
  struct Case {
    std::string setting, val_t, val, text;
  };
  // Each row breaks one rule and expects the full text. For the hourly limit, 0 and -1 give
  // different messages because the minimum itself is excluded, while 30.5 is just past an included
  // maximum. The "-1ns" row shows that even the smallest negative duration is refused.
  const std::vector<Case> cases = {
      {"hourly_energy_limit", "float", "0",
       invalid + "config: provided value 0 must be greater than the minimum allowed value: 0"},
      {"hourly_energy_limit", "float", "-1",
       invalid + "config: provided value -1 is lesser than the minimum allowed value: 0"},
      {"hourly_energy_limit", "float", "30.5",
       invalid + "config: provided value 30.5 is greater than the maximum allowed value: 30"},
      {"safety_buffer", "float", "0.6",
       invalid + "config: provided value 0.6 is greater than the maximum allowed value: 0.5"},
      {"safety_buffer", "float", "0.005",
       invalid + "config: provided value 0.005 is lesser than the minimum allowed value: 0.01"},
      // The first id the manager does not offer, here one of no device at all.
      {"controlled_devices", "int_array", "[3,42,77]",
       invalid + "config: device with id 42 is not eligible for max guard"},
      {"guard_interval", "string", R"("-30s")", negative},
      {"power_refresh_interval", "string", R"("-1s")", negative},
      {"scale_down_period", "string", R"("-10m")", negative},
      {"tolerance_period", "string", R"("-1ns")", negative},
      {"minimal_time_left", "string", R"("-1h")", negative},
      {"reporter_interval", "string", R"("-5s")", negative},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting + " " + c.val);
    auto reply = rig_.Ask("cmd.config.set_" + c.setting, c.val_t, c.val);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["type"], "evt.error.report");
    EXPECT_EQ((*reply)["serv"], "max_guard");
    EXPECT_EQ((*reply)["props"]["msg"], c.text);
  }
  // A text that is no duration, a value of the wrong type, a failing save.
  auto unparsed = rig_.Ask("cmd.config.set_scale_down_period", "string", R"("abc")");
  // This fails while the text is being parsed, before any validator runs, so the message lacks the
  // "failed to validate setting" prefix.
  ASSERT_TRUE(unparsed);
  EXPECT_EQ((*unparsed)["type"], "evt.error.report");
  EXPECT_THAT((*unparsed)["props"]["msg"].get<std::string>(),
              StartsWith("config: failed to parse duration: "));
  // The number 0.1 would be within the range, so only the string type can cause the refusal.
  auto wrongType = rig_.Ask("cmd.config.set_safety_buffer", "string", R"("0.1")");
  ASSERT_TRUE(wrongType);
  EXPECT_EQ((*wrongType)["type"], "evt.error.report");
  // Device 3 is eligible, so the value passes validation and the error comes from the save itself.
  cfg_->FailNextSet(base::Error("storage: cannot save"));
  auto unsaved = rig_.Ask("cmd.config.set_controlled_devices", "int_array", "[3]");
  ASSERT_TRUE(unsaved);
  EXPECT_EQ((*unsaved)["type"], "evt.error.report");

  // Covers the failed save too: it must leave no stored set and announce no change, though
  // controlled_devices does announce a successful one.
  EXPECT_THAT(cfg_->Sets(), IsEmpty());
  EXPECT_THAT(rig_.Changes(), IsEmpty());
  EXPECT_EQ(cfg_->GetMaxGuardHourlyEnergyLimit(), 15);
  EXPECT_EQ(cfg_->GetMaxGuardScaleDownPeriod(), 10min);
}

}  // namespace
}  // namespace loadwarden::maxguard
