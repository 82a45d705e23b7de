/*
 * Checks how a resource record is written as JSON and how a router with the discovery route
 * answers requests sent through an MQTT broker. The fixture brings up the broker, then the
 * service's transport and router, then a second client that plays the asking side. Each request
 * goes out through Send and its answer comes back through the peer's Next, where the text is
 * compared in full. The peer subscribes before a test sends, so no answer can pass unseen.
 */
#include "brackenfold/discovery/discovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing/environment.h"
#include "brackenfold/router/router.h"
#include "trelkit/testing/broker.h"

namespace brackenfold::discovery {
namespace {

using trelkit::testing::Broker;
using trelkit::testing::TestClient;
using Json = nlohmann::json;

// Compared as text, so spacing and key order count as well as values. The discovery test also
// splices it in as the answer's "val".
constexpr std::string_view kServiceRecord =
    R"({"resource_name":"loadwarden","resource_type":"app","resource_full_name":"Loadwarden",)"
    R"("description":"","author":"support@example.com","version":"1","package_name":"","state":"",)"
    R"("app_info":{},"adapter_info":{"fw_version":"","technology":"","hw_dependency":null,)"
    R"("network_management_type":""},"config_required":false,"configs":null,"props":null,)"
    R"("doc_url":"","is_instance_configurable":false,"instance_id":"1"})";

// The record behind kServiceRecord: fields left out here keep their defaults and appear there as
// "", false, null or nested objects of such values.
Resource ServiceRecord() {
  return Resource{.ResourceName = "loadwarden",
                  .ResourceType = "app",
                  .ResourceFullName = "Loadwarden",
                  .Author = "support@example.com",
                  .Version = "1",
                  .InstanceID = "1"};
}

TEST(Resource, WritesEveryKeyInOrderWithUnfilledMapsAsNull) {
  EXPECT_EQ(*base::json::Write(ServiceRecord()), kServiceRecord);
  Resource filled = ServiceRecord();
  // Given b before a, yet expected as a before b: entries come out in key order.
  filled.Props = {{{"b", "2"}, {"a", "1"}}};
  // A map that is set but empty is written as {}, which keeps it distinct from an unset one,
  // written as null.
  filled.AdapterInfo.HwDependency = std::map<std::string, std::string>{};
  auto text = *base::json::Write(filled);
  EXPECT_NE(text.find(R"("hw_dependency":{})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("props":{"a":"1","b":"2"})"), std::string::npos) << text;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    mqtt_ = trelkit::testing::NewTestTransport(broker_.Uri());
    mqtt_->SetDefaultSource("loadwarden");
    ASSERT_TRUE(mqtt_->Start());
    ASSERT_TRUE(mqtt_->Subscribe(kDiscoveryTopic));
    // Without this subscription a request on the app's own topic would not reach the router, and
    // its silence there would prove nothing about the route.
    ASSERT_TRUE(mqtt_->Subscribe("pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1"));
    router_ = router::NewRouter(base::testing::SystemEnvironment(), mqtt_, "main_router",
                                {Route(ServiceRecord())});
    ASSERT_TRUE(router_->Start());
    auto peer = TestClient::Connect(broker_.Uri());
    ASSERT_TRUE(peer);
    peer_ = std::move(*peer);
    // Both kinds of answer topic are watched, so Next also sees an answer sent to the wrong one.
    ASSERT_TRUE(peer_->Subscribe("pt:j1/mt:evt/#"));
    ASSERT_TRUE(peer_->Subscribe("pt:j1/mt:rsp/#"));
  }
  void TearDown() override { (void)router_->Stop(); }

  // Returns the sent message so that a test can match its UID with the "corid" of the answer.
  std::shared_ptr<trelkit::TrelMessage> Send(std::string_view topic, std::string type,
                                             std::string resp_to = "") {
    auto m = trelkit::NewNullMessage(std::move(type), "system");
    m->ResponseToTopic = std::move(resp_to);
    EXPECT_TRUE(peer_->Publish(std::string(topic), *m->SerializeToJson()));
    return m;
  }

  // Destroyed in reverse order: the clients and the router go before the broker they talk to.
  Broker broker_;
  std::shared_ptr<trelkit::MqttTransport> mqtt_;
  std::unique_ptr<router::Router> router_;
  std::unique_ptr<TestClient> peer_;
};

LW_BROKER_TESTS("DiscoveryTest.*");

TEST_F(DiscoveryTest, AnswersRequestsOnTheDiscoveryTopicOnly) {
  struct Case {
    std::string resp_to;
    std::string answer_topic;
  };
  // Without a response topic the report goes out as an event; with one it goes to exactly that
  // topic.
  for (const auto& [resp_to, answer_topic] :
       std::vector<Case>{{"", "pt:j1/mt:evt/rt:discovery"},
                         {"pt:j1/mt:rsp/rt:app/rn:hub/ad:1", "pt:j1/mt:rsp/rt:app/rn:hub/ad:1"}}) {
    SCOPED_TRACE(answer_topic);
    auto request = Send(kDiscoveryTopic, "cmd.discovery.request", resp_to);
    auto got = peer_->Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->topic, answer_topic);
    auto body = Json::parse(got->payload);
    // The creation time and uid differ on every run, so they are copied from the answer itself;
    // everything else, "corid" included, is fixed beforehand. Doubled braces are fmt's escape for
    // single ones.
    std::string fixed = fmt::format(
        R"({{"type":"evt.discovery.report","serv":"system","val_t":"object","val":{},)"
        R"("tags":null,"props":null,"ver":"1","corid":"{}","src":"loadwarden","ctime":"{}",)"
        R"("uid":"{}"}})",
        kServiceRecord, request->UID, body["ctime"].get<std::string>(),
        body["uid"].get<std::string>());
    EXPECT_EQ(got->payload, fixed);
  }
  // Neither another type on the discovery topic nor the request type on another topic is answered.
  Send(kDiscoveryTopic, "cmd.discovery.other");
  Send("pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1", "cmd.discovery.request");
  // A valid request sent last spares waiting for a silence: had either message before it been
  // answered, that answer would arrive first and carry another "corid".
  auto marker = Send(kDiscoveryTopic, "cmd.discovery.request");
  auto got = peer_->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(Json::parse(got->payload)["corid"], marker->UID);
}

}  // namespace
}  // namespace brackenfold::discovery
