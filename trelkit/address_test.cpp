/*
 * Checks topic writing, topic reading, the round trip between them and the prefix functions,
 * mostly with tables of cases. Each loop takes its entry by value, which lets a test call the
 * Serialize that changes the address. SCOPED_TRACE or a streamed message names the failing case.
 */
#include "trelkit/address.h"

#include <gtest/gtest.h>

#include <optional>

namespace trelkit {
namespace {

// Runs both Serialize overloads on each case and compares their texts as well as their effect on
// the payload type. The table also fixes which fields are left out: a service name is dropped for
// "ad", and a resource name for "discovery". Empty fields of a known type keep their keys, as in
// "rn:/ad:". Resource types are case-sensitive, so "App" gives an empty topic, and a prefix before
// an empty topic still gets its slash, giving "pfx/".
TEST(Address, Serializes) {
  struct Case {
    Address a;
    std::string_view want;
  };
  for (auto [a, want] : {
           Case{{.MsgType = "evt",
          .ResourceType = "app",
          .ResourceName = "loadwarden",
          .ResourceAddress = "1"},
                "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1"},
           Case{{.MsgType = "evt",
           .ResourceType = "dev",
           .ResourceName = "zigbee",
           .ResourceAddress = "1",
           .ServiceName = "meter_elec",
           .ServiceAddress = "3_1"},
                "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:3_1"},
           Case{{.PayloadType = "j1c1",
           .MsgType = "evt",
           .ResourceType = "cloud",
           .ResourceName = "loadwarden",
           .ResourceAddress = "energy_price"},
                "pt:j1c1/mt:evt/rt:cloud/rn:loadwarden/ad:energy_price"},
           Case{{.MsgType = "evt",
           .ResourceType = "ad",
           .ResourceName = "gateway",
           .ResourceAddress = "1",
           .ServiceName = "ignored"},
                "pt:j1/mt:evt/rt:ad/rn:gateway/ad:1"},
           Case{{.MsgType = "cmd", .ResourceType = "discovery", .ResourceName = "ignored"},
                "pt:j1/mt:cmd/rt:discovery"},
           Case{
               {.MsgType = "+", .ResourceType = "app", .ResourceName = "#", .ResourceAddress = "1"},
               "pt:j1/+/rt:app/#/ad:1"},
           Case{{.MsgType = "cmd", .ResourceType = "app"}, "pt:j1/mt:cmd/rt:app/rn:/ad:"},
           Case{{.GlobalPrefix = "pfx", .MsgType = "cmd", .ResourceType = "discovery"},
                "pfx/pt:j1/mt:cmd/rt:discovery"},
           Case{{.MsgType = "evt", .ResourceType = "location", .ResourceName = "x"}, ""},
           Case{{.MsgType = "evt", .ResourceType = "App"}, ""},
           Case{{.MsgType = "evt"}, ""},
           Case{{.GlobalPrefix = "pfx", .MsgType = "evt"}, "pfx/"},
       }) {
    SCOPED_TRACE(want);
    // The const copy selects the const overload and must be taken before a.Serialize() below,
    // which stores "j1" in a. Later it also serves as the record of the original payload type.
    const Address unchanged = a;
    EXPECT_EQ(unchanged.Serialize(), want);
    // At this point a is still untouched, so equality shows that the const overload stored no
    // default.
    EXPECT_EQ(unchanged.PayloadType, a.PayloadType);
    EXPECT_EQ(a.Serialize(), want);
    // The default payload type is filled in by the writing itself.
    EXPECT_EQ(a.PayloadType, unchanged.PayloadType.empty() ? "j1" : unchanged.PayloadType);
  }
}

// Pairs each topic with the address it must give, or with nullopt when reading must fail. Empty
// values are accepted, as in "pt:/mt:", but an empty part after the first is not: "pt:j1//mt:cmd"
// and a trailing slash both fail. A leading slash passes, because its empty first part counts as
// an empty prefix. "pfx:1" is no prefix, since it has a colon; it is read as an unknown key and
// dropped. Bare wildcards fail too, so a written filter cannot be read back.
TEST(Address, ReadsTopics) {
  struct Case {
    std::string_view topic;
    std::optional<Address> want;  // nullopt: "Incorrectly formatted address"
  };
  for (auto [topic, want] : {
           Case{"pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:3_1",
                Address{.PayloadType = "j1",
                .MsgType = "evt",
                .ResourceType = "dev",
                .ResourceName = "zigbee",
                .ResourceAddress = "1",
                .ServiceName = "meter_elec",
                .ServiceAddress = "3_1"}},
           Case{"pfx/pt:j1/mt:cmd/rt:app/rn:x/ad:1", Address{.GlobalPrefix = "pfx",
                                                     .PayloadType = "j1",
                                                     .MsgType = "cmd",
                                                     .ResourceType = "app",
                                                     .ResourceName = "x",
                                                     .ResourceAddress = "1"}},
           Case{"pt:j1/xx:5/mt:cmd", Address{.PayloadType = "j1", .MsgType = "cmd"}},
           // An empty service name sends the next "ad" to the resource address.
           Case{"pt:j1/rt:dev/ad:1/sv:/ad:3",
                Address{.PayloadType = "j1", .ResourceType = "dev", .ResourceAddress = "3"}},
           Case{"pt:j1/mt:cmd/mt:evt", Address{.PayloadType = "j1", .MsgType = "evt"}},
           Case{"pt:/mt:", Address{}},
           Case{"pfx:1/pt:j1", Address{.PayloadType = "j1"}},
           Case{"/pt:j1", Address{.PayloadType = "j1"}},
           Case{"pfx", Address{.GlobalPrefix = "pfx"}},
           Case{"", Address{}},
           Case{"pt:j1/mt:cmd/x/rt:app", std::nullopt},
           Case{"pt:j1//mt:cmd", std::nullopt},
           Case{"pt:j1/ad:1:2", std::nullopt},
           Case{"pt:j1/mt:cmd/", std::nullopt},
           Case{"pt:j1/+/rt:app", std::nullopt},
           Case{"pt:j1/mt:evt/#", std::nullopt},
           Case{"a/b/pt:j1", std::nullopt},
           Case{"pt::j1", std::nullopt},
           Case{"/", std::nullopt},
       }) {
    SCOPED_TRACE(topic);
    auto a = NewAddressFromString(topic);
    // ASSERT ends the test on a mismatch, so the lines below never read a value or an error that
    // is not there.
    ASSERT_EQ(a.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*a, *want);
    } else {
      EXPECT_EQ(a.error().Text(), "Incorrectly formatted address");
    }
  }
}

// Uses only addresses whose set fields are all written for their resource type; a service name on
// a "cloud" address, for instance, would be lost and the comparison would fail.
TEST(Address, WrittenTopicReadsBack) {
  for (Address a : {
           Address{.MsgType = "evt",
          .ResourceType = "dev",
          .ResourceName = "zwave-ad",
          .ResourceAddress = "1",
          .ServiceName = "chargepoint",
          .ServiceAddress = "12_0"},
           Address{.GlobalPrefix = "hub-1",
           .PayloadType = "j1c1",
           .MsgType = "cmd",
           .ResourceType = "cloud",
           .ResourceName = "pollwick",
           .ResourceAddress = "1"},
           Address{.MsgType = "cmd", .ResourceType = "discovery"},
       }) {
    // The non-const overload stores "j1" in a, which the comparison relies on: the address read
    // back has that payload type even where the case left it empty.
    const std::string topic = a.Serialize();
    SCOPED_TRACE(topic);
    auto back = NewAddressFromString(topic);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, a);
  }
}

// Covers adding and detaching separately, as they are not exact inverses: adding "p" to "x/y"
// gives "p/x/y", but detaching finds no "pt:" there and returns two empty strings.
TEST(Address, GlobalPrefix) {
  struct Add {
    std::string_view prefix, topic, want;
  };
  for (auto [prefix, topic, want] : {
           Add{"p", "x/y", "p/x/y"},
           Add{"p", "/x", "p/x"},
           Add{"", "x/y", "x/y"},
           Add{" \t", "x/y", "x/y"},
           Add{"", "/x", "/x"},
           Add{"p", "", "p/"},
           Add{"", "", ""},
       }) {
    EXPECT_EQ(AddGlobalPrefixToTopic(prefix, topic), want) << prefix << " + " << topic;
  }

  struct Detach {
    std::string_view topic, prefix, rest;
  };
  // In "x/ypt:z/q" the match lies inside the second part, and the cut still falls at the slash
  // before that part. For "a//pt:j1" only that one slash is dropped, which leaves "a/" as the
  // prefix.
  for (auto [topic, prefix, rest] : {
           Detach{"a/b/pt:j1/mt:evt", "a/b", "pt:j1/mt:evt"},
           Detach{"pt:j1/mt:evt", "", "pt:j1/mt:evt"},
           Detach{"a/b", "", ""},
           Detach{"", "", ""},
           Detach{"x/ypt:z/q", "x", "ypt:z/q"},
           Detach{"a//pt:j1", "a/", "pt:j1"},
           Detach{"/pt:j1", "", "pt:j1"},
       }) {
    auto [p, r] = DetachGlobalPrefixFromTopic(topic);
    EXPECT_EQ(p, prefix) << topic;
    EXPECT_EQ(r, rest) << topic;
  }
}

}  // namespace
}  // namespace trelkit
