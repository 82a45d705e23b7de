/*
 * Sends loadwarden's commands through a test rig and checks the replies, the stored settings and
 * the announced changes. Each test gets a fresh fixture: SetUp builds a manager on fakes, makes
 * the routes from it and the fake config service, and starts the rig with them. A command asked of
 * the rig reaches its route, which works on the fake service and answers with an event, so a test
 * can compare the reply with what the fake holds. The table test sends nothing and asks the routes
 * directly which messages they accept.
 */
#include "internal/loadwarden/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "brackenfold/config/handlers.h"
#include "brackenfold/config/testing/route_rig.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_store.h"
#include "internal/loadwarden/testing/fake_config_service.h"
#include "internal/loadwarden/testing/fake_executor.h"
#include "internal/schedule/testing/fake_scheduler.h"
#include "trelkit/testing/app_client.h"

namespace loadwarden::loadwarden {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeConfigService;
using ::testing::IsEmpty;

// The table test builds its messages on this one topic, so only the service and the type can make
// a route accept or refuse.
constexpr const char* kCommandTopic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";

// The same cfg_ goes to the manager and to the routes, so an Update or FailNextSet made by a test
// acts on the service that the routes use.
class RoutesOverTheBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    store_->SetDevices({devicemanager::testing::NewTestMeter(1, base::SystemClock::Instance())});
    auto manager = NewManager(
        cfg_, std::make_shared<testing::FakeScheduleExecutor>(), store_,
        std::make_shared<schedule::testing::FakeScheduler>(base::SystemClock::Instance()),
        base::SystemClock::Instance());
    routes_ = Route(cfg_, manager, rig_.Bus());
    // A fatal failure in SetUp keeps the test body from running, so no test asks a rig that did
    // not start.
    ASSERT_TRUE(rig_.Start(routes_));
  }

  brackenfold::config::testing::RouteRig rig_{"loadwarden"};
  std::shared_ptr<FakeConfigService> cfg_ = std::make_shared<FakeConfigService>();
  std::shared_ptr<devicemanager::testing::FakeStore> store_ =
      std::make_shared<devicemanager::testing::FakeStore>();
  // Kept as a member so that the table test can check the very routes the rig was started with.
  std::vector<brackenfold::router::Routing> routes_;
};

// The pattern spells the fixture's name as a string, so a rename of the class must be carried over
// here by hand.
LW_BROKER_TESTS("RoutesOverTheBroker.*");

TEST_F(RoutesOverTheBroker, TheTableInOrder) {
  // Two fixed commands plus a get and a set for each of the 14 settings: 2 + 14 * 2 = 30. It is
  // fatal because the loops below pair routes and types by index.
  ASSERT_EQ(routes_.size(), 30u);
  const std::vector<std::string> settings = {"enabled",
                                             "guard_interval",
                                             "reporter_interval",
                                             "execution_cooldown",
                                             "disable_charger_phase_balancing",
                                             "disable_charger_pausing",
                                             "prime_integrity_check_interval",
                                             "store_measurement_retention",
                                             "store_max_power_refresh_interval",
                                             "extractor_whitelist",
                                             "extractor_thermostat_up_modes",
                                             "extractor_thermostat_down_modes",
                                             "extractor_water_heater_up_modes",
                                             "extractor_water_heater_down_modes"};
  // The order matters: route i must be the one that takes types[i]. For setting k, counted from 0,
  // the get is at 2 + 2k and the set at 3 + 2k, so guard_interval has 4 and 5.
  std::vector<std::string> types = {"cmd.loadwarden.get_status", "cmd.config.get_report"};
  for (const auto& s : settings) {
    types.push_back("cmd.config.get_" + s);
    types.push_back("cmd.config.set_" + s);
  }
  // Each route takes exactly its own type of the service, and nothing of another service.
  for (std::size_t i = 0; i < types.size(); ++i) {
    SCOPED_TRACE(types[i]);
    for (const auto& service : {"loadwarden", "max_guard"}) {
      const auto m = trelkit::testing::ReceivedCommand(kCommandTopic, service, types[i]);
      // Every route sees every message, so a route that takes too much fails as surely as one that
      // takes too little. The streamed j tells which route it was.
      for (std::size_t j = 0; j < routes_.size(); ++j)
        EXPECT_EQ(routes_[j].Accepts(m), i == j && std::string(service) == "loadwarden") << j;
    }
  }
}

TEST_F(RoutesOverTheBroker, StatusAndReport) {
  for (int i = 0; i < 2; ++i) {  // answered every time, whatever was reported
    auto status = rig_.Ask("cmd.loadwarden.get_status", "null", "null");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["type"], "evt.loadwarden.status_report");
    EXPECT_EQ((*status)["serv"], "loadwarden");
    EXPECT_EQ((*status)["val_t"], "object");
    EXPECT_EQ((*status)["val"], nlohmann::json::parse(R"({"ready":false,"meter":true})"));
  }

  // The config text has a max_guard section as well, so the report must carry the whole of it and
  // not just loadwarden's part. Both sides are compared as parsed JSON, which leaves spacing and
  // key order out of it.
  const std::string json = R"({"loadwarden":{"enabled":true},"max_guard":{"safety_buffer":0.05}})";
  cfg_->Update([&](auto& v) { v.configJSON = json; });
  auto report = rig_.Ask("cmd.config.get_report", "null", "null");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["type"], "evt.config.report");
  EXPECT_EQ((*report)["val_t"], "object");
  EXPECT_EQ((*report)["val"], nlohmann::json::parse(json));
}

TEST_F(RoutesOverTheBroker, SetsReplyTheDecodedValueAndGetsAreCanonical) {
  struct Case {
    std::string setting, val_t, val, reply, get;
  };
  // A set is answered with the value as it was sent, while a get formats the stored duration anew:
  // "90m" comes back as "1h30m0s" and "1500ms" as "1.5s". The four mode lists all differ, so a
  // getter that read another list's member would show.
  const std::vector<Case> cases = {
      {"enabled", "bool", "true", "true", "true"},
      {"guard_interval", "string", R"("90m")", R"("90m")", R"("1h30m0s")"},
      {"reporter_interval", "string", R"("0s")", R"("0s")", R"("0s")"},
      {"execution_cooldown", "string", R"("1500ms")", R"("1500ms")", R"("1.5s")"},
      {"disable_charger_phase_balancing", "bool", "true", "true", "true"},
      {"disable_charger_pausing", "bool", "true", "true", "true"},
      {"prime_integrity_check_interval", "string", R"("12h")", R"("12h")", R"("12h0m0s")"},
      {"store_measurement_retention", "string", R"("2h30m")", R"("2h30m")", R"("2h30m0s")"},
      {"store_max_power_refresh_interval", "string", R"("45s")", R"("45s")", R"("45s")"},
      {"extractor_whitelist", "object",
       R"([{"adapter":"zigbee"},{"adapter":"zwave-ad","product_hashes":["a1"]}])",
       R"([{"adapter":"zigbee"},{"adapter":"zwave-ad","product_hashes":["a1"]}])",
       R"([{"adapter":"zigbee"},{"adapter":"zwave-ad","product_hashes":["a1"]}])"},
      {"extractor_thermostat_up_modes", "str_array", R"(["heat","comfort"])",
       R"(["heat","comfort"])", R"(["heat","comfort"])"},
      {"extractor_thermostat_down_modes", "str_array", R"(["off"])", R"(["off"])", R"(["off"])"},
      {"extractor_water_heater_up_modes", "str_array", R"(["normal"])", R"(["normal"])",
       R"(["normal"])"},
      {"extractor_water_heater_down_modes", "str_array", R"(["eco"])", R"(["eco"])", R"(["eco"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    // A fatal assertion inside the helper ends only the helper; this wrapper ends the test as
    // well, so later cases do not run on a broken exchange.
    ASSERT_NO_FATAL_FAILURE(rig_.ExpectSetThenGet(c.setting, c.val_t, c.val, c.reply, c.get));
  }
  // One recorded set for each case: the gets in between must not write, and no set may be stored
  // twice.
  EXPECT_EQ(cfg_->Sets().size(), cases.size());
  // Only "enabled" announces its change.
  EXPECT_THAT(rig_.Changes(), ElementsAre("loadwarden/enabled"));
  EXPECT_EQ(cfg_->GetLoadwardenGuardInterval(), 90min);
  EXPECT_EQ(cfg_->GetLoadwardenExecutionCooldown(), 1500ms);
}

TEST_F(RoutesOverTheBroker, RefusedSetsChangeNothing) {
  struct Case {
    std::string setting, val_t, val;
  };
  // Some cases have the wrong value type, such as an int for a bool. Others have the right type
  // with content that does not decode: "30 seconds" is no duration, and the whitelist must be an
  // array of objects, not a single object.
  for (const auto& c :
       {Case{"enabled", "string", R"("true")"}, Case{"enabled", "int", "1"},
        Case{"guard_interval", "int", "30"}, Case{"guard_interval", "string", R"("30 seconds")"},
        Case{"extractor_whitelist", "str_array", R"(["zigbee"])"},
        Case{"extractor_whitelist", "object", R"({"adapter":"zigbee"})"},
        Case{"extractor_thermostat_up_modes", "string", R"("heat")"}}) {
    SCOPED_TRACE(c.setting + " " + c.val_t + " " + c.val);
    auto reply = rig_.Ask("cmd.config.set_" + c.setting, c.val_t, c.val);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["type"], "evt.error.report");
  }
  // A setter that fails (the file could not be saved) is answered with its error, too.
  cfg_->FailNextSet(base::Error("storage: cannot save"));
  auto reply = rig_.Ask("cmd.config.set_enabled", "bool", "true");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["type"], "evt.error.report");
  // Covers both kinds of refusal: the badly formed values never reached a setter, and the set that
  // failed in the setter was neither recorded nor announced.
  EXPECT_THAT(cfg_->Sets(), IsEmpty());
  EXPECT_THAT(rig_.Changes(), IsEmpty());
  EXPECT_FALSE(cfg_->GetLoadwardenEnabled());
}

}  // namespace
}  // namespace loadwarden::loadwarden
