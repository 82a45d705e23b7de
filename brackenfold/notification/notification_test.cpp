/*
 * Pins down the exact text and topic of what the notification and timeline senders publish. One
 * test sends an alert through a real broker and reads it back with a peer. The fixture's tests use
 * an in-memory publisher that queues topic and body for the test to take in order. Both routes
 * compare against whole JSON strings, so member order and the form of empty fields count too. The
 * two members that vary from run to run are replaced by fixed texts before a comparison.
 */
#include "brackenfold/notification/notification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "trelkit/testing/broker.h"
#include "trelkit/transport.h"

namespace brackenfold::notification {
namespace {

using trelkit::testing::Broker;
using trelkit::testing::TestClient;

// An alert and its exact body (a zero room id is sent as an empty text).
const Event kAlert{.EventName = "max_guard_alert",
                   .MessageContent = "Limit near",
                   .DeviceID = 12,
                   .DeviceName = "Charger",
                   .RoomID = 0,
                   .RoomName = "Garage",
                   .AreaID = 3,
                   .AreaName = "Home",
                   .AreaType = "main"};
// Ids travel as decimal texts, so DeviceID 12 becomes "12". The members of "val" are in
// alphabetical order, which matters because the comparison is on text.
constexpr std::string_view kAlertBody =
    R"({"type":"evt.notification.report","serv":"bellwyn","val_t":"str_map",)"
    R"("val":{"AreaId":"3","AreaName":"Home","AreaType":"main","DeviceId":"12",)"
    R"("DeviceName":"Charger","EventName":"max_guard_alert","MessageContent":"Limit near",)"
    R"("RoomId":"","RoomName":"Garage"},"tags":null,"props":null,"ver":"1","corid":"",)"
    R"("ctime":"<ctime>","uid":"<uid>"})";

// A body with its varying "ctime" and "uid" replaced by fixed texts.
std::string Fixed(std::string body) {
  // Parsing serves only to look up the values. The replacement is made in the original text, since
  // writing `doc` out again would sort the members and hide a change in their order.
  auto doc = nlohmann::json::parse(body);
  for (std::string key : {"ctime", "uid"}) {
    const std::string value = doc.at(key).get<std::string>();
    EXPECT_FALSE(value.empty()) << key;
    // The value is searched together with its quotes, and the + 2 covers them, so "uid":"ab"
    // becomes "uid":"<uid>". The first match is replaced, so the same quoted text must not occur
    // earlier in the body.
    body.replace(body.find("\"" + value + "\""), value.size() + 2, "\"<" + key + ">\"");
  }
  return body;
}

// Records every publication; fails them all when told to.
class RecordingPublisher final : public trelkit::Publisher {
 public:
  base::Result<void> Publish(const trelkit::Address& addr,
                             const trelkit::TrelMessage& msg) override {
    // Addresses are recorded in their serialized form, so tests compare plain topic texts
    // whichever of the two calls a sender uses.
    return PublishToTopic(addr.Serialize(), msg, trelkit::Delivery::kKept);
  }
  base::Result<void> PublishToTopic(std::string_view topic, const trelkit::TrelMessage& msg,
                                    trelkit::Delivery) override {
    // Checked before anything is recorded: a failed publication leaves no entry in the queue.
    if (fail) return base::Fail("mqtt: not connected");
    std::lock_guard lock(mu_);
    // Stored as text at once, so the record does not depend on the message living on after the
    // call.
    sent_.emplace_back(std::string(topic), *msg.SerializeToJson());
    return {};
  }
  base::Result<void> RespondToRequest(const trelkit::TrelMessage&,
                                      const trelkit::TrelMessage&) override {
    return base::Fail("not a responder");
  }
  // A default stop token has no stop source, so it never signals a renewal.
  std::stop_token ConnectionRenewed() const override { return {}; }
  std::atomic<bool> fail = false;

  // The body of the oldest publication not yet taken, which must have gone to `topic`.
  std::string Next(std::string_view topic) {
    std::lock_guard lock(mu_);
    // Returned as it is, without going through Fixed, which would throw on text that is no JSON.
    // The caller's comparison then fails and shows this text.
    if (sent_.empty()) return "nothing sent";
    // Copied out first, because pop_front destroys the entry.
    auto [to, body] = sent_.front();
    sent_.pop_front();
    // A wrong topic fails the test, but the body is still returned and compared.
    EXPECT_EQ(to, topic);
    return Fixed(body);
  }

 private:
  std::mutex mu_;
  std::deque<std::pair<std::string, std::string>> sent_;
};

// GoogleTest builds a new fixture for each test, so the queue starts empty and `fail` starts
// false.
class NotificationTest : public ::testing::Test {
 protected:
  std::string Next(std::string_view topic) { return publisher_->Next(topic); }
  std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
};

LW_BROKER_TESTS("NotificationOverTheBroker.*");

// Over the real transport and broker: the envelope as it goes over the wire.
TEST(NotificationOverTheBroker, EventEnvelopeIsExact) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  auto mqtt = trelkit::testing::NewTestTransport(broker.Uri());
  ASSERT_TRUE(mqtt->Start());
  auto peer = TestClient::Connect(broker.Uri());
  ASSERT_TRUE(peer);
  // Subscribed before the event is sent, so that the message cannot pass by unseen. The wildcard
  // takes every topic below pt:j1, which gives the topic check below its meaning.
  ASSERT_TRUE((*peer)->Subscribe("pt:j1/#"));
  auto n = NewNotification(mqtt);
  ASSERT_TRUE(n->Event(kAlert));
  auto m = (*peer)->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, kNotificationTopic);
  EXPECT_EQ(Fixed(m->payload), kAlertBody);
  mqtt->Stop();
}

TEST_F(NotificationTest, EventEnvelopeIsExact) {
  auto n = NewNotification(publisher_);
  ASSERT_TRUE(n->Event(kAlert));
  EXPECT_EQ(Next(kNotificationTopic), kAlertBody);
}

TEST_F(NotificationTest, MessageIsACustomEventWithPropsWhenGiven) {
  auto n = NewNotification(publisher_);
  ASSERT_TRUE(n->Message("hello"));
  // Only the text was given: the event name becomes "custom", and the unset names and ids appear
  // as empty texts instead of being left out.
  EXPECT_EQ(Next(kNotificationTopic),
            R"({"type":"evt.notification.report","serv":"bellwyn","val_t":"str_map",)"
            R"("val":{"AreaId":"","AreaName":"","AreaType":"","DeviceId":"","DeviceName":"",)"
            R"("EventName":"custom","MessageContent":"hello","RoomId":"","RoomName":""},)"
            R"("tags":null,"props":null,"ver":"1","corid":"","ctime":"<ctime>","uid":"<uid>"})");
  // With props given, the member changes from null to an object. Only that part is checked.
  ASSERT_TRUE(n->EventWithProps({.EventName = "e"}, trelkit::Props{{"lang", "no"}}));
  EXPECT_NE(Next(kNotificationTopic).find(R"("props":{"lang":"no"})"), std::string::npos);
}

TEST_F(NotificationTest, TimelineEventAndMessageEnvelopesAreExact) {
  auto t = NewTimeline(publisher_);
  ASSERT_TRUE(t->Event({.EventName = "charging_started",
                        .MessageContent = "Started",
                        .DeviceID = 0,
                        .DeviceName = "Charger",
                        .RoomName = "Garage",
                        .AreaName = "Home"}));
  // A timeline "val" has fewer members than a notification: no AreaId, AreaType or RoomId. The
  // zero DeviceID again becomes an empty text.
  EXPECT_EQ(Next(kTimelineTopic),
            R"({"type":"cmd.timeline.set","serv":"bellwyn","val_t":"str_map",)"
            R"("val":{"AreaName":"Home","DeviceId":"","DeviceName":"Charger",)"
            R"("EventName":"charging_started","MessageContent":"Started","RoomName":"Garage"},)"
            R"("tags":null,"props":null,"ver":"1","corid":"","ctime":"<ctime>","uid":"<uid>"})");
  ASSERT_TRUE(t->Message({.Sender = "loadwarden", .MessageEN = "Hi", .MessageNO = "Hei"}));
  // A timeline message shares the topic and type of a timeline event, but names another "serv" and
  // has its own lower-case members.
  EXPECT_EQ(Next(kTimelineTopic),
            R"({"type":"cmd.timeline.set","serv":"daywyn","val_t":"str_map",)"
            R"("val":{"message_en":"Hi","message_no":"Hei","sender":"loadwarden"},)"
            R"("tags":null,"props":null,"ver":"1","corid":"","ctime":"<ctime>","uid":"<uid>"})");
}

TEST_F(NotificationTest, PublicationErrorsAreWrapped) {
  publisher_->fail = true;
  // An empty event is enough here, as the publisher refuses before looking at the content.
  auto n = NewNotification(publisher_)->Event({});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(),
            "notification: failed to send a notification event: mqtt: not connected");
  // Both timeline calls use the same prefix, so the error text does not tell an event from a
  // message.
  for (auto r : {NewTimeline(publisher_)->Event({}), NewTimeline(publisher_)->Message({})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "failed to send timeline event: mqtt: not connected");
  }
}

}  // namespace
}  // namespace brackenfold::notification
