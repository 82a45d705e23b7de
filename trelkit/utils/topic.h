#pragma once
// MQTT topic-filter match.
//
//   RouteIncludesTopic("pt:j1/mt:evt/#", "pt:j1/mt:evt/rt:app/rn:x/ad:1");  // true
//
// Pure function; any thread.
#include <string_view>

namespace trelkit::utils {

// Whether `filter` matches `topic`, level by level: "+" matches any one level (an empty one
// too), "#" all remaining levels (none included), any other level only itself. So a/# matches a,
// a/b and a/b/c; a/+ matches a/b but not a or a/b/c.
bool RouteIncludesTopic(std::string_view filter, std::string_view topic);

}  // namespace trelkit::utils
