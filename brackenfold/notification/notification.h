#pragma once
// Messages for the user: push notifications to the hub's notification service and entries of the
// user's timeline, both fire-and-forget over the one MQTT transport.
//
//   auto notify = NewNotification(mqtt);   // any trelkit::Publisher
//   if (auto r = notify->Event({.EventName = "max_guard_alert", .DeviceID = 12}); !r)
//     log::Error("max guard: failed to notify", {{"error", r.error().Text()}});
//
// The content is the caller's. An id is written as its decimal text, and as the empty text when it
// is 0. Nothing is retried. The implementations hold only the publisher; every operation may run
// on any thread at the same time as the others.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "trelkit/message.h"
#include "trelkit/publisher.h"

namespace brackenfold::notification {

struct Event {
  std::string EventName{};
  std::string MessageContent{};
  std::int64_t DeviceID = 0;
  std::string DeviceName{};
  std::int64_t RoomID = 0;
  std::string RoomName{};
  std::int64_t AreaID = 0;
  std::string AreaName{};
  std::string AreaType{};
};

struct TimelineEvent {
  std::string EventName{};
  std::string MessageContent{};
  std::int64_t DeviceID = 0;
  std::string DeviceName{};
  std::string RoomName{};
  std::string AreaName{};
};

struct TimelineMessage {
  std::string Sender{};
  std::string MessageEN{};  // English
  std::string MessageNO{};  // Norwegian
};

inline constexpr std::string_view kNotificationTopic = "pt:j1/mt:evt/rt:app/rn:bellwyn/ad:1";
inline constexpr std::string_view kTimelineTopic = "pt:j1/mt:cmd/rt:app/rn:daywyn/ad:1";

// Push notifications: "evt.notification.report" of service "bellwyn".
class Notification {
 public:
  virtual ~Notification() = default;
  virtual base::Result<void> Event(const notification::Event& event) = 0;
  // The properties become the envelope's "props".
  virtual base::Result<void> EventWithProps(const notification::Event& event,
                                            trelkit::Props props) = 0;
  // An event named "custom" with `text` as its content.
  virtual base::Result<void> Message(std::string_view text) = 0;
};

// Timeline entries: "cmd.timeline.set" on the timeline service's command topic.
class Timeline {
 public:
  virtual ~Timeline() = default;
  // Sent with service "bellwyn".
  virtual base::Result<void> Event(const TimelineEvent& event) = 0;
  // Sent with service "daywyn".
  virtual base::Result<void> Message(const TimelineMessage& message) = 0;
};

std::shared_ptr<Notification> NewNotification(std::shared_ptr<trelkit::Publisher> publisher);
std::shared_ptr<Timeline> NewTimeline(std::shared_ptr<trelkit::Publisher> publisher);

}  // namespace brackenfold::notification
