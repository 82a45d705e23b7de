/*
 * Renders address parts as a slash-separated subscription topic in which the position of a part,
 * not only its prefix, carries meaning.
 */
#include "brackenfold/router/topic_pattern.h"

#include <array>
#include <string_view>

namespace brackenfold::router {

std::string TopicPattern::String() const {
  // Pointers to the members in topic order, so no string is copied. "ad:" stands twice, and only
  // the position tells the resource address from the service address.
  const std::array<std::pair<std::string_view, const std::string*>, 7> parts = {{
      {"pt:", &PayloadType},
      {"mt:", &MsgType},
      {"rt:", &ResourceType},
      {"rn:", &ResourceName},
      {"ad:", &ResourceAddress},
      {"sv:", &ServiceName},
      {"ad:", &ServiceAddress},
  }};
  std::size_t count = 7;
  if (ResourceType == "ad" || ResourceType == "app" || ResourceType == "cloud") {
    count = 5;
  } else if (ResourceType == "discovery") {
    count = 3;
  }
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    const auto& [prefix, value] = parts[i];
    // An empty part still takes its level, without the prefix, so later parts keep their place:
    // payload "j1" with resource type "discovery" gives pt:j1/+/rt:discovery.
    if (value->empty()) {
      out += '+';
    } else {
      out += prefix;
      out += *value;
    }
  }
  return out;
}

TopicPattern TopicPatternApplication(std::string resource_name) {
  return TopicPattern{.PayloadType = "j1",
                      .ResourceType = "app",
                      .ResourceName = std::move(resource_name),
                      .ResourceAddress = "1"};
}

TopicPattern TopicPatternDeviceServiceEvents(std::string service_name) {
  return TopicPattern{.PayloadType = "j1",
                      .MsgType = "evt",
                      .ResourceType = "dev",
                      .ServiceName = std::move(service_name)};
}

}  // namespace brackenfold::router
