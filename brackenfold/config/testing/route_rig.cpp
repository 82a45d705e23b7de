#include "brackenfold/config/testing/route_rig.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/random.h"
#include "brackenfold/config/handlers.h"

namespace brackenfold::config::testing {

using namespace std::chrono_literals;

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
  auto app = trelkit::testing::TestClient::Connect(broker_.Uri(), "app-" + base::NewUUID());
  if (!app) return base::Fail(app.error());
  app_ = std::move(*app);
  return app_->Subscribe(eventTopic_);
}

std::optional<nlohmann::json> RouteRig::Ask(std::string_view type, std::string_view val_t,
                                            std::string_view val) {
  const std::string uid = base::NewUUID();
  const std::string body =
      fmt::format(R"({{"type":"{}","serv":"{}","val_t":"{}","val":{},"props":null,)"
                  R"("tags":null,"src":"test","ver":"1","uid":"{}"}})",
                  type, service_, val_t, val, uid);
  if (!app_ || !app_->Publish(commandTopic_, body)) return std::nullopt;
  while (auto m = app_->Next(10s)) {
    auto answer = nlohmann::json::parse(m->payload, nullptr, false);
    if (answer.is_object() && answer.value("corid", "") == uid) return answer;
  }
  return std::nullopt;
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
