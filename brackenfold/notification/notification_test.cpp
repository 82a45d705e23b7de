#include "brackenfold/notification/notification.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/random.h"
#include "trelkit/testing/broker.h"

namespace brackenfold::notification {
namespace {

using trelkit::testing::Broker;
using trelkit::testing::TestClient;

class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    mqtt_ = trelkit::NewMqttTransport(broker_.Uri(), "lw-" + base::NewUUID(), "", "", true, 1, 1);
    ASSERT_TRUE(mqtt_->Start());
    auto peer = TestClient::Connect(broker_.Uri());
    ASSERT_TRUE(peer);
    peer_ = std::move(*peer);
    ASSERT_TRUE(peer_->Subscribe("pt:j1/#"));
  }

  // The next body on `topic`, with its varying "ctime" and "uid" replaced by fixed texts.
  std::string Next(std::string_view topic) {
    auto m = peer_->Next();
    if (!m) return "nothing received";
    EXPECT_EQ(m->topic, topic);
    auto doc = nlohmann::json::parse(m->payload);
    std::string body = m->payload;
    for (std::string key : {"ctime", "uid"}) {
      const std::string value = doc.at(key).get<std::string>();
      EXPECT_FALSE(value.empty()) << key;
      body.replace(body.find("\"" + value + "\""), value.size() + 2, "\"<" + key + ">\"");
    }
    return body;
  }

  Broker broker_;
  std::shared_ptr<trelkit::MqttTransport> mqtt_;
  std::unique_ptr<TestClient> peer_;
};

TEST_F(NotificationTest, EventEnvelopeIsExact) {
  auto n = NewNotification(mqtt_);
  ASSERT_TRUE(n->Event({.EventName = "max_guard_alert", .MessageContent = "Limit near",
                        .DeviceID = 12, .DeviceName = "Charger", .RoomID = 0, .RoomName = "Garage",
                        .AreaID = 3, .AreaName = "Home", .AreaType = "main"}));
  EXPECT_EQ(Next(kNotificationTopic),
            R"({"type":"evt.notification.report","serv":"bellwyn","val_t":"str_map",)"
            R"("val":{"AreaId":"3","AreaName":"Home","AreaType":"main","DeviceId":"12",)"
            R"("DeviceName":"Charger","EventName":"max_guard_alert","MessageContent":"Limit near",)"
            R"("RoomId":"","RoomName":"Garage"},"tags":null,"props":null,"ver":"1","corid":"",)"
            R"("ctime":"<ctime>","uid":"<uid>"})");
}

TEST_F(NotificationTest, MessageIsACustomEventWithPropsWhenGiven) {
  auto n = NewNotification(mqtt_);
  ASSERT_TRUE(n->Message("hello"));
  EXPECT_EQ(Next(kNotificationTopic),
            R"({"type":"evt.notification.report","serv":"bellwyn","val_t":"str_map",)"
            R"("val":{"AreaId":"","AreaName":"","AreaType":"","DeviceId":"","DeviceName":"",)"
            R"("EventName":"custom","MessageContent":"hello","RoomId":"","RoomName":""},)"
            R"("tags":null,"props":null,"ver":"1","corid":"","ctime":"<ctime>","uid":"<uid>"})");
  ASSERT_TRUE(n->EventWithProps({.EventName = "e"}, trelkit::Props{{"lang", "no"}}));
  EXPECT_NE(Next(kNotificationTopic).find(R"("props":{"lang":"no"})"), std::string::npos);
}

TEST_F(NotificationTest, TimelineEventAndMessageEnvelopesAreExact) {
  auto t = NewTimeline(mqtt_);
  ASSERT_TRUE(t->Event({.EventName = "charging_started", .MessageContent = "Started",
                        .DeviceID = 0, .DeviceName = "Charger", .RoomName = "Garage",
                        .AreaName = "Home"}));
  EXPECT_EQ(Next(kTimelineTopic),
            R"({"type":"cmd.timeline.set","serv":"bellwyn","val_t":"str_map",)"
            R"("val":{"AreaName":"Home","DeviceId":"","DeviceName":"Charger",)"
            R"("EventName":"charging_started","MessageContent":"Started","RoomName":"Garage"},)"
            R"("tags":null,"props":null,"ver":"1","corid":"","ctime":"<ctime>","uid":"<uid>"})");
  ASSERT_TRUE(t->Message({.Sender = "loadwarden", .MessageEN = "Hi", .MessageNO = "Hei"}));
  EXPECT_EQ(Next(kTimelineTopic),
            R"({"type":"cmd.timeline.set","serv":"daywyn","val_t":"str_map",)"
            R"("val":{"message_en":"Hi","message_no":"Hei","sender":"loadwarden"},)"
            R"("tags":null,"props":null,"ver":"1","corid":"","ctime":"<ctime>","uid":"<uid>"})");
}

TEST(NotificationFailure, PublicationErrorsAreWrapped) {
  // Never connected, so every publication fails.
  auto mqtt = trelkit::NewMqttTransport("tcp://127.0.0.1:1", "lw-" + base::NewUUID(), "", "", true,
                                        1, 1);
  auto n = NewNotification(mqtt)->Event({});
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Text().starts_with("notification: failed to send a notification event: "))
      << n.error().Text();
  for (auto r : {NewTimeline(mqtt)->Event({}), NewTimeline(mqtt)->Message({})}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("failed to send timeline event: ")) << r.error().Text();
  }
}

}  // namespace
}  // namespace brackenfold::notification
