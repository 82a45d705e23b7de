/*
 * Turns notification and timeline structs into string-map messages and publishes each to its fixed
 * topic. Both classes work alike: a public method fills the map, one shared path builds the
 * message and publishes it, and a failure comes back wrapped with a short context text. They keep
 * no state but the publisher, which they co-own and which must not be null.
 */
#include "brackenfold/notification/notification.h"

namespace brackenfold::notification {
namespace {

using trelkit::StrMap;

// Zero means no id, so 0 gives "" and 12 gives "12".
std::string Id(std::int64_t id) { return id == 0 ? std::string() : std::to_string(id); }

class pushNotification final : public Notification {
 public:
  explicit pushNotification(std::shared_ptr<trelkit::Publisher> mqtt) : mqtt_(std::move(mqtt)) {}

  base::Result<void> Event(const notification::Event& e) override { return EventWithProps(e, {}); }

  base::Result<void> EventWithProps(const notification::Event& e, trelkit::Props props) override {
    // All nine keys are sent even when their values are empty, so a receiver sees the same set
    // each time. The key spelling, such as "DeviceId" for DeviceID, is part of the message format.
    StrMap value{{"EventName", e.EventName},   {"MessageContent", e.MessageContent},
                 {"DeviceId", Id(e.DeviceID)}, {"DeviceName", e.DeviceName},
                 {"RoomId", Id(e.RoomID)},     {"RoomName", e.RoomName},
                 {"AreaId", Id(e.AreaID)},     {"AreaName", e.AreaName},
                 {"AreaType", e.AreaType}};
    auto msg = trelkit::NewMessage("evt.notification.report", "bellwyn", "str_map",
                                   std::move(value), std::move(props));
    if (auto r = mqtt_->PublishToTopic(kNotificationTopic, *msg, trelkit::Delivery::kKept); !r) {
      return base::Fail(
          base::Error::Wrap(r.error(), "notification: failed to send a notification event"));
    }
    return {};
  }

  base::Result<void> Message(std::string_view text) override {
    // Fields not named here keep their defaults, so the three ids and all names go out as empty
    // texts.
    return EventWithProps({.EventName = "custom", .MessageContent = std::string(text)}, {});
  }

 private:
  const std::shared_ptr<trelkit::Publisher> mqtt_;
};

class timeline final : public Timeline {
 public:
  explicit timeline(std::shared_ptr<trelkit::Publisher> mqtt) : mqtt_(std::move(mqtt)) {}

  // Only the device has an id here; room and area are given by name alone.
  base::Result<void> Event(const TimelineEvent& e) override {
    return Send("bellwyn", {{"EventName", e.EventName},
                            {"MessageContent", e.MessageContent},
                            {"DeviceId", Id(e.DeviceID)},
                            {"DeviceName", e.DeviceName},
                            {"RoomName", e.RoomName},
                            {"AreaName", e.AreaName}});
  }

  base::Result<void> Message(const TimelineMessage& m) override {
    // These keys are in lower case, unlike those of Event, and the service differs too, though
    // both kinds go to the same topic.
    return Send("daywyn",
                {{"sender", m.Sender}, {"message_en", m.MessageEN}, {"message_no", m.MessageNO}});
  }

 private:
  // The service is a parameter because it is the one part of the envelope in which the two kinds
  // of entry differ.
  base::Result<void> Send(std::string service, StrMap value) {
    auto msg =
        trelkit::NewMessage("cmd.timeline.set", std::move(service), "str_map", std::move(value));
    if (auto r = mqtt_->PublishToTopic(kTimelineTopic, *msg, trelkit::Delivery::kKept); !r) {
      return base::Fail(base::Error::Wrap(r.error(), "failed to send timeline event"));
    }
    return {};
  }

  const std::shared_ptr<trelkit::Publisher> mqtt_;
};

}  // namespace

std::shared_ptr<Notification> NewNotification(std::shared_ptr<trelkit::Publisher> mqtt) {
  return std::make_shared<pushNotification>(std::move(mqtt));
}

std::shared_ptr<Timeline> NewTimeline(std::shared_ptr<trelkit::Publisher> mqtt) {
  return std::make_shared<timeline>(std::move(mqtt));
}

}  // namespace brackenfold::notification
