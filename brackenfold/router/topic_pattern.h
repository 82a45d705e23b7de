#pragma once
// Subscription patterns built from address parts, every empty part a "+" wildcard.
//
//   TopicPatternApplication("loadwarden").String()       // pt:j1/+/rt:app/rn:loadwarden/ad:1
//   TopicPatternDeviceServiceEvents("chargepoint").String()
//                                            // pt:j1/mt:evt/rt:dev/+/+/sv:chargepoint/+
//
// A plain value.
#include <string>

namespace brackenfold::router {

struct TopicPattern {
  std::string PayloadType{};
  std::string MsgType{};
  std::string ResourceType{};
  std::string ResourceName{};
  std::string ResourceAddress{};
  std::string ServiceName{};
  std::string ServiceAddress{};

  // The first five parts for the resource types "ad", "app" and "cloud", the first three for
  // "discovery", all seven otherwise.
  std::string String() const;
};

// Payload "j1", resource type "app", the resource name, address "1".
TopicPattern TopicPatternApplication(std::string resource_name);
// Payload "j1", message type "evt", resource type "dev", the service name.
TopicPattern TopicPatternDeviceServiceEvents(std::string service_name);

}  // namespace brackenfold::router
