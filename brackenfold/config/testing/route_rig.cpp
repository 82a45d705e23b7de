/*
 * Builds a working request path from a loopback broker to the given routes, sends requests through
 * it as a client would, and checks the replies. The constructor only prepares topics and the
 * change subscription, so Start must succeed before Ask can return an answer. Start brings the
 * pieces up in dependency order and returns at the first failure, leaving what it had already
 * created for the destructor to stop.
 */
#include "brackenfold/config/testing/route_rig.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "base/testing/environment.h"
#include "brackenfold/config/handlers.h"

namespace brackenfold::config::testing {

// The class declares bus_ before changes_, so the bus exists when changes_ subscribes through it;
// reversing those declarations would subscribe through a pointer not yet constructed.
RouteRig::RouteRig(std::string service, std::string resource)
    : service_(std::move(service)),
      commandTopic_(fmt::format("pt:j1/mt:cmd/rt:app/rn:{}/ad:1", resource)),
      eventTopic_(fmt::format("pt:j1/mt:evt/rt:app/rn:{}/ad:1", resource)),
      bus_(event::NewManager(base::testing::SystemEnvironment(), 10)),
      changes_(bus_->Subscribe(
          "test_config_handler", 100,
          {event::WaitForDomain("config"), event::WaitForClass("configuration_change")})) {}

// The router stops before the transport it uses. Either pointer is null if Start failed early or
// never ran.
RouteRig::~RouteRig() {
  if (router_) (void)router_->Stop();
  if (mqtt_) (void)mqtt_->Stop();
}

base::Result<void> RouteRig::Start(std::vector<router::Routing> routes) {
  if (auto r = broker_.Start(); !r) return r;
  mqtt_ = trelkit::testing::NewTestTransport(broker_.Uri());
  if (auto r = mqtt_->Start(); !r) return r;
  // Subscribing comes before the app connects, so no request can be published ahead of it.
  if (auto r = mqtt_->Subscribe(commandTopic_); !r) return r;
  router_ = router::NewRouter(base::testing::SystemEnvironment(), mqtt_, "main_router",
                              std::move(routes));
  if (auto r = router_->Start(); !r) return r;
  auto app = trelkit::testing::AppClient::Connect(broker_.Uri(), commandTopic_, eventTopic_);
  if (!app) return base::Fail(app.error());
  // Set last, so a non-null app_ tells Ask that every earlier step succeeded.
  app_ = std::move(*app);
  return {};
}

std::optional<nlohmann::json> RouteRig::Ask(std::string_view type, std::string_view val_t,
                                            std::string_view val) {
  if (!app_) return std::nullopt;
  return app_->Ask(service_, type, val_t, val);
}

void RouteRig::ExpectSetThenGet(std::string_view setting, std::string_view val_t,
                                std::string_view val, std::string_view reply,
                                std::string_view get) {
  const std::string report = fmt::format("evt.config.{}_report", setting);
  auto set = Ask(fmt::format("cmd.config.set_{}", setting), val_t, val);
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)["type"], report);
  EXPECT_EQ((*set)["serv"], service_);
  EXPECT_EQ((*set)["val_t"], std::string(val_t));
  EXPECT_EQ((*set)["val"], nlohmann::json::parse(reply));
  // Sent only once the set has been answered. Replies are compared as parsed JSON, so spacing and
  // key order don't matter.
  auto got = Ask(fmt::format("cmd.config.get_{}", setting), "null", "null");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["type"], report);
  EXPECT_EQ((*got)["val_t"], std::string(val_t));
  EXPECT_EQ((*got)["val"], nlohmann::json::parse(get));
}

std::vector<std::string> RouteRig::Changes() {
  std::vector<std::string> out;
  while (auto e = changes_->TryPop()) {
    auto c = e->PayloadAs<configurationChange>();
    // A payload of another type shows up as "?" instead of being dropped.
    out.push_back(c ? c->Service + "/" + c->Setting : "?");
  }
  return out;
}

}  // namespace brackenfold::config::testing
