#pragma once
// A component's routes behind a real router, transport and loopback broker, asked as the app asks:
// a request on the service's command topic, its answer read back on the event topic by its "uid".
//
//   RouteRig rig("max_guard");
//   ASSERT_TRUE(rig.Start(Route(cfg, manager, rig.Bus())));
//   auto answer = rig.Ask("cmd.config.get_guard_interval", "null", "null");
//
// The rig owns its broker, transport, router and app client and stops them when destroyed. Use
// it from one test thread.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "brackenfold/event/manager.h"
#include "brackenfold/router/router.h"
#include "brackenfold/router/routing.h"
#include "trelkit/testing/app_client.h"
#include "trelkit/testing/broker.h"
#include "trelkit/transport.h"

namespace brackenfold::config::testing {

class RouteRig {
 public:
  // Requests carry "serv" `service`; the topics are those of the application `resource`.
  explicit RouteRig(std::string service, std::string resource = "loadwarden");
  ~RouteRig();
  RouteRig(const RouteRig&) = delete;
  RouteRig& operator=(const RouteRig&) = delete;

  // The event bus the routes publish their configuration changes on.
  const std::shared_ptr<event::Manager>& Bus() const { return bus_; }

  // Starts the broker, the transport and a router over `routes`, and connects the app.
  base::Result<void> Start(std::vector<router::Routing> routes);

  // The answer to one request of the rig's service; none when nothing answers within 10 s.
  std::optional<nlohmann::json> Ask(std::string_view type, std::string_view val_t,
                                    std::string_view val);

  // Sets `setting` and reads it back, as the app does, and expects both answers to be the
  // setting's report of the rig's service in `val_t`: the set's with the value `reply`, the get's
  // with `get` (JSON texts). Run it under ASSERT_NO_FATAL_FAILURE to stop at a missing answer.
  void ExpectSetThenGet(std::string_view setting, std::string_view val_t, std::string_view val,
                        std::string_view reply, std::string_view get);

  // The configuration changes published since the last call, as "service/setting".
  std::vector<std::string> Changes();

 private:
  std::string service_;
  std::string commandTopic_;
  std::string eventTopic_;
  std::shared_ptr<event::Manager> bus_;
  event::Channel changes_;
  trelkit::testing::Broker broker_;
  std::shared_ptr<trelkit::MqttTransport> mqtt_;
  std::unique_ptr<router::Router> router_;
  std::unique_ptr<trelkit::testing::AppClient> app_;
};

}  // namespace brackenfold::config::testing
