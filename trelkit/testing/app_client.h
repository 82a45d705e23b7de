#pragma once
// The app as it talks to a service over a real broker: it publishes a command on the service's
// command topic and reads back, on the event topic, the answer that carries the command's "uid"
// as its "corid"; everything else received there is passed over.
//
//   auto app = AppClient::Connect(broker.Uri(), "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1",
//                                 "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1");
//   auto answer = (*app)->Ask("price_guard", "cmd.config.get_report", "null", "null");
//   EXPECT_EQ((*answer)["type"], "evt.config.report");
//
// One test thread asks at a time.
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "trelkit/address.h"
#include "trelkit/message.h"
#include "trelkit/testing/broker.h"

namespace trelkit::testing {

class AppClient {
 public:
  // Connected and subscribed to `eventTopic`.
  static base::Result<std::unique_ptr<AppClient>> Connect(const std::string& uri,
                                                          std::string commandTopic,
                                                          const std::string& eventTopic);
  // The answer to one command, `val` written as JSON; none when nothing answers within
  // `timeout` of the last message received.
  std::optional<nlohmann::json> Ask(std::string_view service, std::string_view type,
                                    std::string_view val_t, std::string_view val,
                                    base::Duration timeout = std::chrono::seconds(10));

 private:
  AppClient() = default;
  std::unique_ptr<TestClient> client_;
  std::string commandTopic_;
};

// A command of `service` and `type` as a router receives it on `topic`, with nothing else set:
// for tests of which routes accept what.
Message ReceivedCommand(const std::string& topic, std::string service, std::string type);

}  // namespace trelkit::testing
