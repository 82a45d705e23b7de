/*
 * Checks the service's routes in two ways: by asking each routing directly which messages it
 * accepts, and by sending commands through the rig and reading the JSON replies. The fixture joins
 * a fake configuration service and a fake manager to the rig's event bus, so a test can compare
 * three things after a command: the reply, what was stored and what was announced. The
 * table-driven tests run their rows against one fixture, so a row starts from what the accepted
 * rows before it stored.
 */
#include "internal/balanceguard/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "brackenfold/config/testing/route_rig.h"
#include "internal/balanceguard/testing/fake_config_service.h"
#include "internal/balanceguard/testing/fake_manager.h"
#include "internal/devicemanager/testing/devices.h"

namespace loadwarden::balanceguard {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeConfigService;
using testing::FakeManager;
using ::testing::IsEmpty;

constexpr const char* kCommandTopic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";

class RoutesOverTheBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The chargers go in as 20, then 12, so the expected reply order 12, 20 cannot come from
    // insertion order alone.
    manager_->PutEligibleDevices({devicemanager::testing::NewTestLoadBalancingCapableCarCharger(
                                      20, base::SystemClock::Instance()),
                                  devicemanager::testing::NewTestLoadBalancingCapableCarCharger(
                                      12, base::SystemClock::Instance())});
    // The routes must publish on the rig's own bus, or Changes() would have nothing to show. They
    // are also kept in the fixture so that the table can be examined without sending a command.
    routes_ = Route(cfg_, manager_, rig_.Bus());
    ASSERT_TRUE(rig_.Start(routes_));
  }

  // Declared first and therefore destroyed last, after the fixture has let go of its routes,
  // manager and configuration.
  brackenfold::config::testing::RouteRig rig_{"balance_guard"};
  std::shared_ptr<FakeConfigService> cfg_ = std::make_shared<FakeConfigService>();
  std::shared_ptr<FakeManager> manager_ = std::make_shared<FakeManager>();
  std::vector<brackenfold::router::Routing> routes_;
};

LW_BROKER_TESTS("*OverTheBroker.*");

// Offers 24 command types under two service names to all 24 routes, 1152 checks. Under
// "balance_guard" type i must be accepted by route i and no other, which proves the order and
// rules out overlaps; under "loadwarden" no route may accept.
TEST_F(RoutesOverTheBroker, TheTableInOrderAnswersForItsOwnServiceOnly) {
  const std::vector<std::string> settings = {
      "fuse_limit",           "sensitivity",     "balancing_backoff",      "overload_backoff",
      "phase_change_backoff", "pause_backoff",   "initial_pause_interval", "guard_interval",
      "reporter_interval",    "report_internals"};
  std::vector<std::string> types = {"cmd.balance_guard.get_eligible_devices",
                                    "cmd.config.get_report", "cmd.config.get_controlled_devices",
                                    "cmd.config.set_controlled_devices"};
  // The get comes before the set for each setting. A setting added to the table needs its name at
  // the same position in the list above, and both counts below raised by two.
  for (const auto& s : settings) {
    types.push_back("cmd.config.get_" + s);
    types.push_back("cmd.config.set_" + s);
  }
  ASSERT_EQ(routes_.size(), 24u);
  ASSERT_EQ(types.size(), 24u);
  for (std::size_t i = 0; i < types.size(); ++i) {
    for (const char* serv : {"balance_guard", "loadwarden"}) {
      trelkit::Message m;
      // The set commands carry a null value here as well and are still expected to match:
      // acceptance depends on service and type, while the value is judged later by the handler.
      m.Payload = trelkit::NewMessage(types[i], serv, "null", std::monostate{});
      bool own = std::string(serv) == "balance_guard";
      for (std::size_t j = 0; j < routes_.size(); ++j)
        EXPECT_EQ(routes_[j].Accepts(m), own && i == j) << types[i] << " " << serv << " #" << j;
    }
  }
}

TEST_F(RoutesOverTheBroker, EligibleDevicesAreEveryChargerById) {
  auto r = rig_.Ask("cmd.balance_guard.get_eligible_devices", "null", "null");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["type"], "evt.balance_guard.eligible_devices_report");
  EXPECT_EQ((*r)["serv"], "balance_guard");
  EXPECT_EQ((*r)["val_t"], "object");
  ASSERT_EQ((*r)["val"].size(), 2u);
  EXPECT_EQ((*r)["val"][0]["id"], 12);
  EXPECT_EQ((*r)["val"][1]["id"], 20);
}

TEST_F(RoutesOverTheBroker, TheReportIsTheSectionAsTheServiceWroteIt) {
  // The first key is not the name of any setting in the table, so the test would notice a report
  // rebuilt from the known settings instead of passed through.
  cfg_->Update([](auto& v) { v.configJSON = R"({"balancing_backoff_v2":"45s","fuse_limit":25})"; });
  auto r = rig_.Ask("cmd.config.get_report", "null", "null");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["type"], "evt.config.report");
  EXPECT_EQ((*r)["val"],
            nlohmann::json::parse(R"({"balancing_backoff_v2":"45s","fuse_limit":25})"));
}

// The custom set keeps the first id only, checks it against the eligible chargers and announces
// the change; a refused set stores and announces nothing.
TEST_F(RoutesOverTheBroker, ControlledDevicesKeepTheFirstEligibleIdOnly) {
  struct Case {
    const char* val;
    std::vector<std::int64_t> stored;  // also the answer
    const char* error;                 // empty: accepted
  };
  // The order of the rows matters. The first stores {12}, the refused second must leave that {12}
  // in place, and the third clears it, which the get at the end of the test relies on.
  const Case cases[] = {
      {"[12,15]", {12}, ""},
      {"[15,12]",
       {12},
       "config: failed to validate setting: config: device with id 15 is not eligible for "
       "balance guard"},
      {"[]", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.val);
    auto r = rig_.Ask("cmd.config.set_controlled_devices", "int_array", c.val);
    ASSERT_TRUE(r);
    if (*c.error) {
      // The type of an error reply is not pinned down, only that it is not the report; the text is
      // searched for in the whole reply.
      EXPECT_NE((*r)["type"], "evt.config.controlled_devices_report");
      EXPECT_NE(r->dump().find(c.error), std::string::npos) << r->dump();
      // The first row causes one change, yet the second expects none and the third exactly one, so
      // Changes() has to hand out only what arrived since it was last asked.
      EXPECT_THAT(rig_.Changes(), IsEmpty());
    } else {
      EXPECT_EQ((*r)["type"], "evt.config.controlled_devices_report");
      EXPECT_EQ((*r)["serv"], "balance_guard");
      EXPECT_EQ((*r)["val_t"], "int_array");
      EXPECT_EQ((*r)["val"], nlohmann::json(c.stored));
      EXPECT_THAT(rig_.Changes(), ElementsAre("balance_guard/controlled_devices"));
    }
    EXPECT_EQ(cfg_->Extra().controlledDevices, c.stored);
  }
  // A string in place of an int array is refused for its type, although its text is the id of an
  // eligible charger.
  auto wrongType = rig_.Ask("cmd.config.set_controlled_devices", "string", R"("12")");
  ASSERT_TRUE(wrongType);
  EXPECT_NE((*wrongType)["type"], "evt.config.controlled_devices_report");
  auto get = rig_.Ask("cmd.config.get_controlled_devices", "null", "null");
  ASSERT_TRUE(get);
  EXPECT_EQ((*get)["type"], "evt.config.controlled_devices_report");
  EXPECT_EQ((*get)["val"], nlohmann::json::array());
}

// Each set's checks, the texts as peers see them; no set but controlled_devices announces.
TEST_F(RoutesOverTheBroker, SetsCheckTheirValuesBeforeStoring) {
  struct Case {
    const char* setting;
    const char* val_t;
    const char* val;
    const char* error;  // empty: accepted and answered with `val`
  };
  // Covers both sides of the zero boundary and the errors that come before it: "5" has no unit, so
  // it fails as a duration before its sign is looked at. The shorter expected texts match only the
  // end of the wrapped message, which is enough to show that each duration setting has the check
  // attached.
  const Case cases[] = {
      {"fuse_limit", "int", "-1",
       "config: failed to validate setting: config: fuse limit cannot be negative"},
      {"fuse_limit", "int", "0", ""},
      {"fuse_limit", "int", "25", ""},
      {"sensitivity", "string", R"("Balanced")",
       "config: failed to validate setting: config: invalid sensitivity value Balanced"},
      {"sensitivity", "string", R"("aggressive")", ""},
      {"pause_backoff", "string", R"("-5s")",
       "config: failed to validate setting: config: upscale delay cannot be negative"},
      {"pause_backoff", "string", R"("0s")", ""},
      {"pause_backoff", "string", R"("5")", "config: failed to parse duration"},
      {"balancing_backoff", "string", R"("-1s")", "config: upscale delay cannot be negative"},
      {"overload_backoff", "string", R"("-1s")", "config: upscale delay cannot be negative"},
      {"phase_change_backoff", "string", R"("-1s")", "config: upscale delay cannot be negative"},
      {"initial_pause_interval", "string", R"("-1s")", "config: upscale delay cannot be negative"},
      {"guard_interval", "string", R"("-1s")", "config: upscale delay cannot be negative"},
      {"reporter_interval", "string", R"("-1s")", "config: upscale delay cannot be negative"},
      {"guard_interval", "string", R"("20s")", ""},
      {"report_internals", "bool", "true", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " " + c.val);
    // Counting the stored sets around each command shows that a refused one added nothing and an
    // accepted one added exactly one, whatever earlier rows did.
    const auto before = cfg_->Sets().size();
    auto r = rig_.Ask(std::string("cmd.config.set_") + c.setting, c.val_t, c.val);
    ASSERT_TRUE(r);
    if (*c.error) {
      EXPECT_NE((*r)["type"], std::string("evt.config.") + c.setting + "_report");
      EXPECT_NE(r->dump().find(c.error), std::string::npos) << r->dump();
      EXPECT_EQ(cfg_->Sets().size(), before);
    } else {
      EXPECT_EQ((*r)["type"], std::string("evt.config.") + c.setting + "_report");
      // Accepted values come back as they were sent, so a duration such as "20s" returns as the
      // same text.
      EXPECT_EQ((*r)["val"], nlohmann::json::parse(c.val));
      EXPECT_EQ(cfg_->Sets().size(), before + 1);
    }
  }
  // Six rows were accepted by now, and none of them may have announced a change.
  EXPECT_THAT(rig_.Changes(), IsEmpty());

  // The last accepted value of each setting remains: 25 replaced the earlier 0, and the pause
  // backoff is still 0s after "5" was refused.
  EXPECT_EQ(cfg_->GetBalanceGuardFuseLimit(), 25);
  EXPECT_EQ(cfg_->GetBalanceGuardSensitivity(), Sensitivity("aggressive"));
  EXPECT_EQ(cfg_->GetBalanceGuardPauseBackoff(), 0s);
  EXPECT_EQ(cfg_->GetBalanceGuardGuardInterval(), 20s);
  EXPECT_TRUE(cfg_->GetBalanceGuardReportInternals());

  // Gets answer durations as duration text.
  cfg_->Put(settings::kPhaseChangeBackoff, 95s);
  auto get = rig_.Ask("cmd.config.get_phase_change_backoff", "null", "null");
  ASSERT_TRUE(get);
  EXPECT_EQ((*get)["type"], "evt.config.phase_change_backoff_report");
  EXPECT_EQ((*get)["val_t"], "string");
  // 95 s is one minute and 35 s.
  EXPECT_EQ((*get)["val"], "1m35s");
}

}  // namespace
}  // namespace loadwarden::balanceguard
