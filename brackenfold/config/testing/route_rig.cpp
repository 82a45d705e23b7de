#include "brackenfold/config/testing/route_rig.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/random.h"
#include "brackenfold/config/handlers.h"

namespace brackenfold::config::testing {

RouteRig::RouteRig(std::string service, std::string resource)
    : service_(std::move(service)),
      commandTopic_(fmt::format("pt:j1/mt:cmd/rt:app/rn:{}/ad:1", resource)),
      eventTopic_(fmt::format("pt:j1/mt:evt/rt:app/rn:{}/ad:1", resource)),
      bus_(event::NewManager(10)),
      changes_(bus_->Subscribe(
          "test_config_handler", 100,
          {event::WaitForDomain("config"), event::WaitForClass("configuration_change")})) {}

RouteRig::~RouteRig() {
  if (router_) (void)router_->Stop();
  if (mqtt_) (void)mqtt_->Stop();
}

base::Result<void> RouteRig::Start(std::vector<router::Routing> routes) {
  if (auto r = broker_.Start(); !r) return r;
  mqtt_ = trelkit::NewMqttTransport(broker_.Uri(), "lw-" + base::NewUUID(), "", "", true, 1, 1);
  if (auto r = mqtt_->Start(); !r) return r;
  if (auto r = mqtt_->Subscribe(commandTopic_); !r) return r;
  router_ = router::NewRouter(mqtt_, "main_router", std::move(routes));
  if (auto r = router_->Start(); !r) return r;
  auto app = trelkit::testing::AppClient::Connect(broker_.Uri(), commandTopic_, eventTopic_);
  if (!app) return base::Fail(app.error());
  app_ = std::move(*app);
  return {};
}

std::optional<nlohmann::json> RouteRig::Ask(std::string_view type, std::string_view val_t,
                                            std::string_view val) {
  if (!app_) return std::nullopt;
  return app_->Ask(service_, type, val_t, val);
}

std::vector<std::string> RouteRig::Changes() {
  std::vector<std::string> out;
  while (auto e = changes_->TryPop()) {
    auto c = e->PayloadAs<configurationChange>();
    out.push_back(c ? c->Service + "/" + c->Setting : "?");
  }
  return out;
}

}  // namespace brackenfold::config::testing
