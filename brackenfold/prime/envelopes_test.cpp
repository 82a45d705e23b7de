/*
 * Tests how requests are written and how responses and notifications are decoded, feeding literal
 * JSON through the message parser. Received wraps a value in an envelope; ReadResponse and
 * ReadNotify decode it and expect that to succeed, so a test can go straight to the getters. The
 * test of values that cannot be decoded calls ResponseFromMessage and NotifyFromMessage itself.
 * Error checks match a prefix or a part of the text, so the rest of the wording is free to change.
 */
#include "brackenfold/prime/envelopes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brackenfold::prime {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A received "evt.pd7.response" or "evt.pd7.notify" with `value` as its raw object value.
std::shared_ptr<const trelkit::TrelMessage> Received(std::string_view value) {
  // Doubled braces are literal ones to fmt, and the single pair takes the value. Notifications are
  // sent under the response type too, so their tests rely on the decoder not looking at the type.
  auto m = trelkit::NewMessageFromBytes(fmt::format(
      R"({{"type":"evt.pd7.response","serv":"corlund","val_t":"object","val":{}}})", value));
  EXPECT_TRUE(m.has_value());
  return m.value_or(nullptr);
}

Response ReadResponse(std::string_view value) {
  auto r = ResponseFromMessage(*Received(value));
  // gtest evaluates the streamed text only on a failure, so error() is not called on a good
  // result.
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.value_or(Response{});
}

Notify ReadNotify(std::string_view value) {
  auto n = NotifyFromMessage(*Received(value));
  EXPECT_TRUE(n.has_value()) << n.error().Text();
  return n.value_or(Notify{});
}

TEST(Request, WritesTheApiForm) {
  Request get;
  get.Cmd = "get";
  get.Param = RequestParam{.ID = 0, .Components = {"device", "room"}};
  // The zero id in Param is left out as empty, while component has no omit flag and is written as
  // null.
  EXPECT_EQ(*base::json::Write(get),
            R"({"cmd":"get","component":null,"param":{"components":["device","room"]}})");

  Request set;
  set.Cmd = "set";
  set.Component = "mode";
  set.ID = "away";
  EXPECT_EQ(*base::json::Write(set), R"({"cmd":"set","component":"mode","id":"away"})");
}

TEST(Response, MissingAndNullComponents) {
  Response r = ReadResponse(
      R"({"cmd":"get","success":true,"param":{"house":null,"hub":null,"state":null,"service":null,)"
      R"("room":[{"id":3,"alias":"Kitchen","area":2}]}})");
  auto all = r.GetAll();
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_TRUE(all->Devices.empty());
  EXPECT_EQ(all->House, nullptr);
  EXPECT_EQ(all->Hub, nullptr);
  EXPECT_EQ(all->State, nullptr);
  ASSERT_NE(all->Services, nullptr);  // null "service" is an empty record
  EXPECT_TRUE(all->Services->FireAlarm.empty());
  ASSERT_EQ(all->Rooms.size(), 1u);
  EXPECT_EQ(all->Rooms[0]->GetAreaID(), 2);

  // Not returned at all: absent.
  EXPECT_EQ(*ReadResponse(R"({"param":{}})").GetCorlundServices(), nullptr);
}

TEST(Response, ComponentThatDoesNotDecodeIsNamed) {
  struct Case {
    std::string_view param;
    std::string_view error;
  };
  for (const auto& c : {
           Case{R"({"device":{"id":1}})", "response: failed to unmarshal component device: "},
           Case{R"({"thing":[{"id":"x"}]})", "response: failed to unmarshal component thing: "},
           Case{R"({"house":{"time":"noon"}})", "response: failed to unmarshal component house: "},
           // The first component in component order is reported.
           Case{R"({"state":5,"room":5})", "response: failed to unmarshal component room: "},
       }) {
    SCOPED_TRACE(c.param);
    // The envelope itself decodes, as the members of param are kept undecoded; the failure appears
    // only in GetAll.
    auto all = ReadResponse(fmt::format(R"({{"param":{}}})", c.param)).GetAll();
    ASSERT_FALSE(all.has_value());
    EXPECT_THAT(all.error().Text(), StartsWith(c.error));
  }
}

TEST(Response, ValueThatIsNoResponse) {
  // Both are valid JSON, so the message parses and the failure comes from reading the value as a
  // response.
  for (std::string_view value : {R"("text")", "[1]"}) {
    auto r = ResponseFromMessage(*Received(value));
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Text(), StartsWith("response: failed to unmarshal message value: "));
  }
  // An envelope without an object value.
  auto plain = trelkit::NewStringMessage("evt.pd7.notify", "corlund", "x");
  auto n = NotifyFromMessage(*plain);
  ASSERT_FALSE(n.has_value());
  EXPECT_THAT(n.error().Text(), StartsWith("notify: failed to unmarshal message value: "));
}

TEST(Notify, GettersApplyOnlyToTheirComponent) {
  Notify thing =
      ReadNotify(R"({"cmd":"add","component":"thing","id":3,"param":{"id":3,"name":"x"}})");
  // Another component's getter succeeds with null, which callers must tell apart from an error.
  EXPECT_EQ(*thing.GetDevice(), nullptr);
  ASSERT_NE(*thing.GetThing(), nullptr);
  EXPECT_EQ((*thing.GetThing())->Name, "x");

  // The record is an array and not an object, so the matching getter fails instead of giving null.
  Notify device = ReadNotify(R"({"cmd":"edit","component":"device","param":[1]})");
  auto d = device.GetDevice();
  ASSERT_FALSE(d.has_value());
  EXPECT_THAT(d.error().Text(), StartsWith("notify: failed to unmarshal component device: "));

  Notify hub_mode = ReadNotify(
      R"({"cmd":"edit","component":"hub","id":"mode","param":{"current":"away","prev":"home"}})");
  ASSERT_NE(*hub_mode.GetHubMode(), nullptr);
  EXPECT_EQ((*hub_mode.GetHubMode())->Previous, "home");
  // The text id is not "mode", so GetHubMode gives null while GetHub still reads the empty record.
  Notify hub_other = ReadNotify(R"({"cmd":"edit","component":"hub","id":"x","param":{}})");
  EXPECT_EQ(*hub_other.GetHubMode(), nullptr);
  EXPECT_NE(*hub_other.GetHub(), nullptr);
}

TEST(Notify, ParseIntegerID) {
  struct Case {
    std::string_view id;  // JSON text; empty for no id
    std::optional<std::int64_t> want;
    std::string_view error;
  };
  // -12.9 gives -12 and not -13, so the cut is toward zero and not down. One leading sign is
  // accepted in a text; a second is a syntax error. 1e30 lies beyond the 64-bit limit of about
  // 9.2e18 and has to fail rather than convert.
  for (const auto& c : {
           Case{"7", 7, ""},
           Case{"-7", -7, ""},
           Case{"12.9", 12, ""},
           Case{"-12.9", -12, ""},
           Case{R"("42")", 42, ""},
           Case{R"("+42")", 42, ""},
           Case{R"("4x")", std::nullopt, "parsing \"4x\": invalid syntax"},
           Case{R"("+-4")", std::nullopt, "parsing \"+-4\": invalid syntax"},
           Case{R"("")", std::nullopt, "parsing \"\": invalid syntax"},
           Case{R"("99999999999999999999")", std::nullopt, "value out of range"},
           Case{"1e30", std::nullopt, "notify: id 1e+30 is out of range"},
           Case{"true", std::nullopt, "notify: id is of unsupported type bool"},
           Case{"[1]", std::nullopt, "notify: id is of unsupported type array"},
           Case{"null", std::nullopt, "notify: id is nil"},
           Case{"", std::nullopt, "notify: id is nil"},
       }) {
    SCOPED_TRACE(c.id);
    // A left-out id and a JSON null both end as a null value, so both report the same error.
    std::string value = c.id.empty() ? R"({"component":"device"})"
                                     : fmt::format(R"({{"component":"device","id":{}}})", c.id);
    auto id = ReadNotify(value).ParseIntegerID();
    ASSERT_EQ(id.has_value(), c.want.has_value()) << (id ? "" : id.error().Text());
    if (c.want) {
      EXPECT_EQ(*id, *c.want);
    } else {
      EXPECT_THAT(id.error().Text(), HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace brackenfold::prime
