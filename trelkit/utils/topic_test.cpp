/*
 * Runs one table of filter/topic pairs through RouteIncludesTopic and compares each result with
 * the expected one, covering wildcards, empty levels, case and differing depths.
 */
#include "trelkit/utils/topic.h"

#include <gtest/gtest.h>

namespace trelkit::utils {
namespace {

TEST(RouteIncludesTopic, MatchesLevelByLevel) {
  struct Case {
    std::string_view filter, topic;
    bool want;
  };
  // Naming Case in the rows gives the braced list an element type to deduce; bare braces
  // throughout would not compile.
  for (auto [filter, topic, want] : {
           // "a/" against a/+ passes because the text after the slash is still one empty level,
           // whereas "a" is already used up when "+" asks for a level.
           Case{"a/#", "a", true},
           Case{"a/#", "a/b", true},
           Case{"a/#", "a/b/c", true},
           Case{"a/#", "b", false},
           Case{"a/+", "a/b", true},
           Case{"a/+", "a", false},
           Case{"a/+", "a/b/c", false},
           Case{"a/+", "a/", true},
           Case{"a/+/c", "a/b/c", true},
           Case{"a/+/c", "a/b/d", false},
           Case{"#", "a/b", true},
           Case{"#", "", true},
           Case{"a/#/ignored", "a/b/c", true},
           Case{"a/+/#", "a", false},
           Case{"a", "a", true},
           Case{"a", "a/b", false},
           Case{"a", "A", false},
           Case{"a/b", "a", false},
           Case{"", "", true},
           Case{"", "a", false},
           Case{"+/mt:evt/rt:dev/#", "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:3_1",
                true},
           Case{"+/+/rt:dev/+/+/sv:meter_elec/#",
                "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:chargepoint/ad:3_1", false},
       }) {
    // A mismatch doesn't stop the loop, so the streamed pair tells which row failed.
    EXPECT_EQ(RouteIncludesTopic(filter, topic), want) << filter << " ~ " << topic;
  }
}

}  // namespace
}  // namespace trelkit::utils
