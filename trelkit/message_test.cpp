/*
 * Pins down envelopes from both ends: the exact JSON text that builders and setters lead to, and
 * what decoding a body leaves in a message. Most tests walk a table of local structs in one loop,
 * with SCOPED_TRACE naming the row that failed. Two kinds of failure are kept apart throughout: a
 * decode that yields no message, and a message that arrives with DecodeError set because its value
 * did not fit "val_t". Creation time and id differ from message to message, so tests comparing
 * whole texts overwrite them first or write the same message twice. The creation clock is state
 * shared by all builders, and the test that sets it must put it back.
 */
#include "trelkit/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <regex>

namespace {

// An object payload with one text and one number, enough to drive NewObjectMessage when writing
// and GetObjectValue when reading, including a number that has no JSON form.
struct Reading {
  std::string unit;
  double value = 0;
};

}  // namespace

template <>
struct base::json::Fields<Reading> {
  // The tuple gives the member names and their order in the text, so Reading{"W", 1.5} becomes
  // {"unit":"W","value":1.5}. The specialization has to stand before the first use of Reading as
  // JSON, or the program is ill-formed.
  static constexpr auto value =
      std::tuple{Field("unit", &Reading::unit), Field("value", &Reading::value)};
};

namespace trelkit {
namespace {

// The outcome without the value.
template <typename T>
base::Result<void> Drop(const base::Result<T>& r) {
  // Only the error is carried over, so getters with different value types fit one std::function
  // signature or one table column.
  if (!r) return base::Fail(r.error());
  return {};
}

// Envelopes with a fixed creation time and id, so that their JSON can be compared byte for byte.
std::shared_ptr<TrelMessage> Fixed(std::shared_ptr<TrelMessage> m) {
  // The message is changed in place and the same pointer handed back, so a caller may ignore the
  // return value, as the loop over the value cases does.
  m->CreationTime = "C";
  m->UID = "U";
  return m;
}

// The end of an envelope whose optional members are unset: "corid" is written even when empty,
// while "resp_to", "src" and "topic" are left out.
constexpr std::string_view kTail = R"("ver":"1","corid":"","ctime":"C","uid":"U"})";

// Comparing the whole text makes member order part of the check, and also that tags and props
// never given are written as null and not dropped.
TEST(MessageWrite, StringMessageInFieldOrder) {
  auto m = Fixed(NewStringMessage("evt.x.report", "x", "abc"));
  EXPECT_EQ(m->SerializeToJson().value(),
            std::string(R"({"type":"evt.x.report","serv":"x","val_t":"string","val":"abc",)"
                        R"("tags":null,"props":null,)") +
                std::string(kTail));
}

// Each row varies only the part between "serv" and "ver"; the envelope with every optional member
// set is compared on its own at the end.
TEST(MessageWrite, ValuesAndOptionalMembers) {
  struct Case {
    std::shared_ptr<TrelMessage> m;
    std::string_view middle;  // from "val_t" to before "ver"
  };
  auto full = Fixed(NewIntMessage("t", "s", 1, Props{{"b", "2"}, {"a", "<1>"}}, Tags{"x", "y"}));
  full->WithStorageStrategy("skip", "v");
  full->ResponseToTopic = "pt:j1/mt:rsp";
  full->Source = "me";
  full->Topic = "tp";
  // Storage that is set but has two empty parts is written as "storage":{}, unlike storage that
  // was never set, which leaves no member at all.
  auto empty_storage = NewNullMessage("t", "s");
  empty_storage->WithStorageStrategy("", "");
  auto skip = NewNullMessage("t", "s");
  skip->WithStorageStrategy("skip", "");
  // "val" follows the value held and not the type name: a "string" holding nothing writes null.
  // Whole floats lose their fraction (22.0 gives 22), very small and very large ones take an
  // exponent (1e-7, 1e+21), and map keys are sorted while lists keep their order. An empty list or
  // map is written as [] or {}, an absent one as null.
  for (const auto& [m, middle] : std::array{
           Case{NewNullMessage("t", "s"), R"("val_t":"null","val":null,"tags":null,"props":null,)"},
           Case{NewIntMessage("t", "s", 5), R"("val_t":"int","val":5,"tags":null,"props":null,)"},
           Case{NewIntMessage("t", "s", std::numeric_limits<std::int64_t>::min()),
                R"("val_t":"int","val":-9223372036854775808,"tags":null,"props":null,)"},
           Case{NewBoolMessage("t", "s", false),
                R"("val_t":"bool","val":false,"tags":null,"props":null,)"},
           Case{NewMessage("t", "s", "float", 22.0),
                R"("val_t":"float","val":22,"tags":null,"props":null,)"},
           Case{NewMessage("t", "s", "float", 0.0000001),
                R"("val_t":"float","val":1e-7,"tags":null,"props":null,)"},
           Case{NewMessage("t", "s", "float", 1e21),
                R"("val_t":"float","val":1e+21,"tags":null,"props":null,)"},
           Case{NewStringMessage("t", "s", "<b>&\u2028"),
                R"("val_t":"string","val":"\u003cb\u003e\u0026\u2028","tags":null,"props":null,)"},
           Case{NewStrMapMessage("t", "s", StrMap{{"b", "1"}, {"a", "2"}}),
                R"("val_t":"str_map","val":{"a":"2","b":"1"},"tags":null,"props":null,)"},
           Case{NewStrArrayMessage("t", "s", StrArray{"b", "a"}),
                R"("val_t":"str_array","val":["b","a"],"tags":null,"props":null,)"},
           Case{NewMessage("t", "s", "bool_array", BoolArray{true, false}),
                R"("val_t":"bool_array","val":[true,false],"tags":null,"props":null,)"},
           Case{NewMessage("t", "s", "float_map", FloatMap{{"z", 0.5}, {"y", 1}}),
                R"("val_t":"float_map","val":{"y":1,"z":0.5},"tags":null,"props":null,)"},
           Case{NewMessage("t", "s", "int_array", IntArray{}),
                R"("val_t":"int_array","val":[],"tags":null,"props":null,)"},
           Case{NewObjectMessage("t", "s", Reading{"W", 1.5}),
                R"("val_t":"object","val":{"unit":"W","value":1.5},"tags":null,"props":null,)"},
           Case{NewMessage("t", "s", "string", std::monostate{}),
                R"("val_t":"string","val":null,"tags":null,"props":null,)"},
           Case{NewNullMessage("t", "s", Props(Props::Map{}), Tags{}),
                R"("val_t":"null","val":null,"tags":[],"props":{},)"},
           Case{empty_storage,
                R"("val_t":"null","val":null,"tags":null,"props":null,"storage":{},)"},
           Case{skip, R"("val_t":"null","val":null,"tags":null,"props":null,)"
                      R"("storage":{"strategy":"skip"},)"},
       }) {
    SCOPED_TRACE(middle);
    // The row is const but the message it points to is not, so this still sets the time and id
    // that kTail expects.
    Fixed(m);
    EXPECT_EQ(m->SerializeToJson().value(),
              std::string(R"({"type":"t","serv":"s",)") + std::string(middle) + std::string(kTail));
  }
  // Its optional members fall inside the part kTail covers, "resp_to" and "src" after "corid" and
  // "topic" after "uid", so the text is spelled out in full.
  EXPECT_EQ(
      full->SerializeToJson().value(),
      R"({"type":"t","serv":"s","val_t":"int","val":1,"tags":["x","y"],)"
      R"("props":{"a":"\u003c1\u003e","b":"2"},"storage":{"strategy":"skip","sub_value":"v"},)"
      R"("ver":"1","corid":"","resp_to":"pt:j1/mt:rsp","src":"me","ctime":"C","uid":"U",)"
      R"("topic":"tp"})");
}

// JSON has no NaN or infinity. The writer must report that wherever the number sits, as the value
// itself, as a list element or as a field of an object, and not send text a peer could not read.
TEST(MessageWrite, ValuesWithoutJsonFormFail) {
  for (auto m :
       {NewMessage("t", "s", "float", std::nan("")),
        NewMessage("t", "s", "float_array", FloatArray{1, std::numeric_limits<double>::infinity()}),
        NewObjectMessage("t", "s", Reading{"W", std::nan("")})}) {
    auto r = m->SerializeToJson();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalid));
  }
}

TEST(MessageWrite, ReceivedObjectIsSentOnAsItCame) {
  // The blanks and the trailing zero of 2.50 would not survive parsing and writing anew, so
  // equality below shows that the received bytes themselves are passed on.
  constexpr std::string_view kVal = R"({ "b" : [1, 2.50, "\u003c"], "a":null })";
  auto in = NewMessageFromBytes(std::string(R"({"type":"t","val_t":"object","val":)") +
                                std::string(kVal) + R"(,"uid":"u1"})");
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ((*in)->GetRawObjectValue(), kVal);
  EXPECT_FALSE((*in)->DecodeError.has_value());
  // Members the body lacked come out empty or null. "ver" is "" and not "1": the version is filled
  // in when a message is built, not when one is read.
  EXPECT_EQ((*in)->SerializeToJson().value(),
            std::string(R"({"type":"t","serv":"","val_t":"object","val":)") + std::string(kVal) +
                R"(,"tags":null,"props":null,"ver":"","corid":"","ctime":"","uid":"u1"})");
}

TEST(NewMessage, FillsVersionTimeIdAndCorrelation) {
  auto request = NewNullMessage("cmd.x.get", "x");
  // Copied before the reply exists, so that a later check can show that building a reply leaves
  // the request's own id alone.
  const std::string request_uid = request->UID;
  // The creation time is cut to milliseconds, so it can lie slightly before a clock reading taken
  // just ahead of it. A second of slack on each side keeps the bounds from failing for that
  // reason.
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  auto reply = NewStringMessage("evt.x.report", "x", "v", {}, {}, request.get());
  auto after = std::chrono::system_clock::now() + std::chrono::seconds(1);

  EXPECT_EQ(reply->Version, "1");
  EXPECT_EQ(reply->CorrelationID, request_uid);
  EXPECT_EQ(request->UID, request_uid);
  EXPECT_TRUE(request->CorrelationID.empty());
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID.
  EXPECT_TRUE(std::regex_match(
      reply->UID,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(reply->UID, request->UID);
  // The fraction has at most three digits and may not end in 0: .25 matches, .250 and .000 do not.
  // Both Z and a numeric offset are accepted, so the host's time zone does not matter.
  EXPECT_TRUE(std::regex_match(
      reply->CreationTime,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,2}[1-9])?(Z|[+-]\d\d:\d\d))")))
      << reply->CreationTime;
  auto created = reply->GetCreationTime().Sys();
  EXPECT_GT(created, before);
  EXPECT_LT(created, after);
  // The two {} arguments mean absent, not empty. The difference shows in the JSON, where absent
  // tags give null and an empty Tags gives [].
  EXPECT_TRUE(reply->Properties.IsAbsent());
  EXPECT_FALSE(reply->Tags.has_value());
  EXPECT_FALSE(reply->Storage.has_value());
}

// A replayed day stamps its messages in its own time once the service hands over its clock.
TEST(NewMessage, CreationTimeComesFromTheClockGiven) {
  base::FakeClock clock(base::Time::Date(2024, 1, 10, 7, 30, 0, 0, base::Zone::UTC()));
  // The clock stays in force for every message built after this call, not only for the next one.
  SetCreationClock(&clock);
  auto replayed = NewNullMessage("evt.x", "s");
  // The clock is a local whose address was handed over, so it must be withdrawn before it goes out
  // of scope. Without the reset, later tests would also stamp their messages from it.
  SetCreationClock(nullptr);
  EXPECT_EQ(replayed->CreationTime, "2024-01-10T07:30:00Z");
  EXPECT_NE(NewNullMessage("evt.x", "s")->CreationTime, "2024-01-10T07:30:00Z");
}

// The rows cover the text form: a fraction cut at the millisecond with trailing zeros dropped (250
// ms gives .25), no fraction at all when nothing is left of it, and Z for an offset of zero even
// in a fixed zone.
TEST(NewMessage, CreationTimeText) {
  // Offsets are in seconds: 3600 is written +01:00, and the -(5 * 3600 + 1800) = -19800 used
  // further down is written -05:30.
  auto plus1 = base::Zone::Fixed(3600);
  struct Case {
    base::Time t;
    std::string_view text;
  };
  for (const auto& [t, text] : std::array{
           Case{base::Time::Date(2024, 3, 5, 14, 7, 9, 250'000'000, plus1),
                "2024-03-05T14:07:09.25+01:00"},
           Case{base::Time::Date(2024, 3, 5, 13, 7, 9, 0, base::Zone::UTC()),
                "2024-03-05T13:07:09Z"},
           Case{base::Time::Date(2024, 3, 5, 13, 7, 9, 999'999'999, base::Zone::UTC()),
                "2024-03-05T13:07:09.999Z"},  // cut, not rounded
           Case{base::Time::Date(2024, 3, 5, 13, 7, 9, 120'000'000, base::Zone::UTC()),
                "2024-03-05T13:07:09.12Z"},
           Case{base::Time::Date(2024, 3, 5, 13, 7, 9, 900'000, base::Zone::UTC()),
                "2024-03-05T13:07:09Z"},  // below a millisecond
           Case{base::Time::Date(2024, 1, 2, 3, 4, 5, 1'000'000,
                                 base::Zone::Fixed(-(5 * 3600 + 1800))),
                "2024-01-02T03:04:05.001-05:30"},
           Case{base::Time::Date(2024, 1, 2, 3, 4, 5, 0, base::Zone::Fixed(0)),
                "2024-01-02T03:04:05Z"},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(FormatCreationTime(t), text);
    // Only whole seconds are compared, because the text cannot carry everything: 999'999'999 ns
    // comes back as 999 ms.
    EXPECT_EQ(ParseTime(FormatCreationTime(t)).Unix(), t.Unix());
  }
}

TEST(MessageSetters, ChainAndReplace) {
  auto m = NewNullMessage("t", "s");
  // Each setter returns the message, which allows the chain. A repeated property replaces the
  // earlier one, while tags are appended in call order.
  m->WithProperty("a", "1").WithProperty("a", "2").WithTag("x").WithTag("y");
  EXPECT_EQ(m->Properties.GetStringValue("a"), "2");
  EXPECT_EQ(m->Tags, (Tags{"x", "y"}));
  // The second call replaces both parts. The sub value "a" must not linger when the new one is
  // empty.
  m->WithStorageStrategy("skip", "a").WithStorageStrategy("keep", "");
  EXPECT_EQ(m->Storage->Strategy, "keep");
  EXPECT_EQ(m->Storage->SubValue, "");

  // 5.5 is no integer, so the message starts with a decode error. After SetValue the getter has to
  // return the new 7 and no longer that stored error.
  auto in = NewMessageFromBytes(R"({"val_t":"int","val":5.5})").value();
  EXPECT_TRUE(in->DecodeError.has_value());
  in->SetValue(std::int64_t{7}, "int");
  EXPECT_EQ(in->GetIntValue().value(), 7);
}

// ---- Reading ----

struct ReadCase {
  std::string_view body;
  // Whether a message comes back at all. A value that does not fit its type is no reason to refuse
  // one, so it is true in every row below.
  bool decodes;
  // What Value must hold. The default, nothing held, suits "null", unknown types and bodies
  // without a usable "val_t".
  AnyValue value = std::monostate{};
  // Whether DecodeError must be set. Value then still has the kind that "val_t" names, holding
  // zero, an empty text or whatever elements did convert.
  bool value_error = false;
};

// A single number or bool must have its own JSON form: "5" is no int and 1e2 is no int either.
// Elements of lists and maps are read more loosely, so a quoted "3" counts as 3, and text
// containers keep other JSON by its source text, such as {"e" : 1} with its blanks.
TEST(MessageRead, ValuesByTheirType) {
  // 9223372036854775808 is one above the int64 maximum and 1e400 is beyond a double, so both are
  // errors, not clamped values. An element that fails leaves a zero in its place: [1, 2.5, "3"]
  // gives 1, 0, 3. Broken syntax such as [1,,2] leaves the container empty. In a map the later of
  // two equal keys wins, so "a":1,"a":-2 gives -2.
  for (const auto& c : std::array{
           ReadCase{R"({"val_t":"int","val":5})", true, std::int64_t{5}},
           ReadCase{R"({"val_t":"int","val":-9223372036854775808})", true,
                    std::numeric_limits<std::int64_t>::min()},
           ReadCase{R"({"val_t":"int","val":9223372036854775808})", true, std::int64_t{0}, true},
           ReadCase{R"({"val_t":"int","val":5.5})", true, std::int64_t{0}, true},
           ReadCase{R"({"val_t":"int","val":1e2})", true, std::int64_t{0}, true},
           ReadCase{R"({"val_t":"int","val":"5"})", true, std::int64_t{0}, true},
           ReadCase{R"({"val_t":"int"})", true, std::int64_t{0}, true},
           ReadCase{R"({"val_t":"float","val":3})", true, 3.0},
           ReadCase{R"({"val_t":"float","val":-1.5e3})", true, -1500.0},
           ReadCase{R"({"val_t":"float","val":1e400})", true, 0.0, true},
           ReadCase{R"({"val_t":"float","val":"1.5"})", true, 0.0, true},
           ReadCase{R"({"val_t":"bool","val":true})", true, true},
           ReadCase{R"({"val_t":"bool","val":"true"})", true, false, true},
           ReadCase{R"({"val_t":"string","val":"a\u003cb\n\ud83d\ude00"})", true,
                    std::string("a<b\n\U0001F600")},
           ReadCase{R"({"val_t":"string","val":5})", true, std::string(), true},
           ReadCase{R"({"val_t":"string","val":"bad \q"})", true, std::string(), true},
           ReadCase{R"({"val_t":"string"})", true, std::string(), true},
           ReadCase{R"({"val_t":"bin","val":"AAEC\/"})", true, std::string("AAEC/")},
           ReadCase{R"({"val_t":"null","val":5})", true},
           ReadCase{R"({"val_t":"anything","val":5})", true},
           ReadCase{R"({"val":5})", true, std::monostate{}, true},
           ReadCase{R"({"val_t":5,"val":5})", true, std::monostate{}, true},
           ReadCase{R"({"val_t":"str_map","val":{"b":5,"a":true,"c":"x\ty","d":{"e" : 1}}})", true,
                    StrMap{{"a", "true"}, {"b", "5"}, {"c", "x\ty"}, {"d", R"({"e" : 1})"}}},
           ReadCase{R"({"val_t":"int_map","val":{"a":1,"b":"2","c":2.5}})", true,
                    IntMap{{"a", 1}, {"b", 2}, {"c", 0}}, true},
           ReadCase{R"({"val_t":"int_map","val":{"c":2.5,"a":1,"a":-2}})", true,
                    IntMap{{"a", -2}, {"c", 0}}, true},
           ReadCase{R"({"val_t":"float_map","val":{"a":1,"b":"2.5"}})", true,
                    FloatMap{{"a", 1.0}, {"b", 2.5}}},
           ReadCase{R"({"val_t":"bool_map","val":{"a":true,"b":"x"}})", true,
                    BoolMap{{"a", true}, {"b", false}}, true},
           ReadCase{R"({"val_t":"bool_map","val":{"b":"x","a":true}})", true,
                    BoolMap{{"a", true}, {"b", false}}, true},
           ReadCase{R"({"val_t":"bool_map","val":{"a":"true"}})", true, BoolMap{{"a", true}}},
           ReadCase{R"({"val_t":"str_map","val":{}})", true, StrMap{}},
           ReadCase{R"({"val_t":"int_array","val":[1, 2.5, "3"]})", true, IntArray{1, 0, 3}, true},
           ReadCase{R"({"val_t":"int_array","val":[1, -2, "3"]})", true, IntArray{1, -2, 3}},
           ReadCase{R"({"val_t":"bool_array","val":[true, "x", 1]})", true,
                    BoolArray{true, false, false}, true},
           ReadCase{R"({"val_t":"float_array","val":["1.5",2,null]})", true,
                    FloatArray{1.5, 2.0, 0.0}, true},
           ReadCase{R"({"val_t":"str_array","val":[1,"a\"",null,[2]]})", true,
                    StrArray{"1", "a\"", "null", "[2]"}},
           ReadCase{R"({"val_t":"str_array","val":[]})", true, StrArray{}},
           // A value that is no list or map is the value's error, as for any other type.
           ReadCase{R"({"val_t":"str_map","val":null})", true, StrMap{}, true},
           ReadCase{R"({"val_t":"int_map"})", true, IntMap{}, true},
           ReadCase{R"({"val_t":"float_map","val":5})", true, FloatMap{}, true},
           ReadCase{R"({"val_t":"float_map","val":[1]})", true, FloatMap{}, true},
           ReadCase{R"({"val_t":"bool_map","val":{"a" 1}})", true, BoolMap{}, true},
           ReadCase{R"({"val_t":"bool_array"})", true, BoolArray{}, true},
           ReadCase{R"({"val_t":"str_array","val":"a"})", true, StrArray{}, true},
           ReadCase{R"({"val_t":"int_array","val":null})", true, IntArray{}, true},
           ReadCase{R"({"val_t":"int_array","val":{"a":1}})", true, IntArray{}, true},
           ReadCase{R"({"val_t":"int_array","val":[1,,2]})", true, IntArray{}, true},
       }) {
    SCOPED_TRACE(c.body);
    auto m = NewMessageFromBytes(c.body);
    ASSERT_EQ(m.has_value(), c.decodes) << (m ? "" : m.error().Text());
    if (!m) continue;
    // Variant equality compares the kind as well as the content, so an int64 3 would not pass for
    // the float 3.0.
    EXPECT_TRUE((*m)->Value == c.value);
    EXPECT_EQ((*m)->DecodeError.has_value(), c.value_error);
    // Raw bytes are kept for values of type "object", and no row has that type.
    EXPECT_TRUE((*m)->ValueObj.empty());
  }
}

TEST(MessageRead, UndecodableValueKeepsItsErrorForTheGetter) {
  auto m = NewMessageFromBytes(R"({"val_t":"int","val":5.5})").value();
  // Value is a plain 0 here, which a body with "val":0 would give too. Code that reads Value
  // directly has to look at DecodeError to tell the two apart.
  EXPECT_EQ(std::get<std::int64_t>(m->Value), 0);
  auto v = m->GetIntValue();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), *m->DecodeError);
  EXPECT_TRUE(v.error().Is(base::ErrorKind::kInvalid));
  // A getter of another kind still reports the wrong type.
  EXPECT_EQ(m->GetFloatValue().error().Text(), "wrong value type. expected float64, got 0");

  // A list or map reports its first element that does not convert, wherever it stands.
  struct ElementCase {
    std::string_view body;
    std::string_view error;
  };
  // In the first row both 2.5 and 3.5 fail, and the error names 2.5 at index 1, counted from zero.
  // In the second, "c" is named and the later failure of "d" is not.
  for (auto [body, error] : std::array{
           ElementCase{R"({"val_t":"int_array","val":[1, 2.5, 3.5]})",
                       R"(trelkit: value 2.5 at index 1 in "val" is not an integer)"},
           ElementCase{R"({"val_t":"int_map","val":{"c": 2.5, "a": 1, "d": "x"}})",
                       R"(trelkit: value 2.5 of "c" in "val" is not an integer)"},
           ElementCase{R"({"val_t":"bool_map","val":{"a":true,"b":"x"}})",
                       R"(trelkit: value x of "b" in "val" is not a bool)"},
       }) {
    SCOPED_TRACE(body);
    auto list = NewMessageFromBytes(body).value();
    // The lambda is generic because each getter returns a different result type. A success turns
    // into "none", so a missing error shows up as a text mismatch and error() is not called on a
    // value.
    auto error_of = [](const auto& r) { return r ? std::string("none") : r.error().Text(); };
    // The kind held picks the getter. Anything that is neither an int list nor an int map goes to
    // GetBoolMapValue, so a row of another kind needs its own branch.
    std::string got =
        std::holds_alternative<IntArray>(list->Value) ? error_of(list->GetIntArrayValue())
        : std::holds_alternative<IntMap>(list->Value) ? error_of(list->GetIntMapValue())
                                                      : error_of(list->GetBoolMapValue());
    EXPECT_EQ(got, error);
  }
}

// One JSON object of `members` text members: about 18 bytes each.
std::string WideObject(int members) {
  std::string object = "{";
  // The separator is empty on the first pass only, so two members give {"k0":"0","k1":"1"}. The
  // keys are all different, which lets the callers expect exactly `members` entries after reading.
  for (int i = 0; i < members; ++i) object += fmt::format("{}\"k{}\":\"{}\"", i ? "," : "", i, i);
  return object + "}";
}

// There are two sorts of bound: a fixed time for decoding an object value, whose bytes are kept as
// they are, and a multiple of a measured yardstick wherever the members are really read into a
// map.
TEST(MessageRead, DecodingTakesTimeLinearInTheBodySize) {
  using std::chrono::steady_clock;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Applies to the fixed bound alone. The relative ones need no such factor, since instrumentation
  // slows both sides.
  constexpr int kSlowdown = 10;  // instrumented builds
#else
  constexpr int kSlowdown = 1;
#endif
  constexpr int kMembers = 220'000;  // about 4 MiB
  const std::string object = WideObject(kMembers);
  // 3u << 20 is 3'145'728 bytes, and the object comes to a little under four million. The check
  // keeps the timings from passing merely because the input became small.
  ASSERT_GT(object.size(), 3u << 20);
  const std::string envelope =
      R"({"type":"evt.pd7.notify","serv":"vinculum","val_t":"object","val":)" + object + "}";
  auto start = steady_clock::now();
  auto m = NewMessageFromBytes(envelope);
  ASSERT_TRUE(m);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(1) * kSlowdown);
  EXPECT_EQ((*m)->GetRawObjectValue(), object);

  // Through the JSON reader. Against a yardstick of the same bytes read as one array (which any
  // reader builds in linear time), so that the bound holds under any load: a reader quadratic in
  // the members is hundreds of times slower than its yardstick here.
  auto elapsed = [](auto&& f) {
    auto t0 = steady_clock::now();
    f();
    return steady_clock::now() - t0;
  };
  // Swapping colons for commas and braces for brackets turns {"k0":"0"} into ["k0","0"]: same
  // length, same texts, no keys. It works because no text in WideObject contains a colon.
  std::string as_array = object;
  std::replace(as_array.begin(), as_array.end(), ':', ',');
  as_array.front() = '[';
  as_array.back() = ']';
  // ASSERT_TRUE returns from the lambda, not from the test, so after a failure the code below
  // still runs.
  const auto yardstick = elapsed([&] { ASSERT_TRUE(base::json::ParseOrdered(as_array)); });
  std::map<std::string, std::string> record;
  // The result is checked by its size afterwards, so a read that was quick because it dropped
  // members would fail as well.
  EXPECT_LT(elapsed([&] { ASSERT_TRUE((*m)->GetObjectValue(record)); }), yardstick * 20);
  EXPECT_EQ(record.size(), std::size_t{kMembers});
  // The same object is read once as the value and once as the props, since both end in a map and
  // each needs its own bound.
  for (const std::string& body : {R"({"val_t":"str_map","val":)" + object + "}",
                                  R"({"val_t":"null","props":)" + object + "}"}) {
    // Declared outside the lambda so that the decoded message outlives the timing: it can be
    // inspected below, and destroying it is not measured.
    base::Result<std::shared_ptr<TrelMessage>> wide;
    EXPECT_LT(elapsed([&] { wide = NewMessageFromBytes(body); }), yardstick * 20);
    ASSERT_TRUE(wide);
    // One sum serves both bodies. The first has no props and all its members in Value, the second
    // has a null value and all its members in Properties.
    std::size_t read = (*wide)->Properties.Values().size();
    if (const auto* map = std::get_if<StrMap>(&(*wide)->Value)) read += map->size();
    EXPECT_EQ(read, std::size_t{kMembers});
  }
  // Inside records the later of two members wins, and keeps the first one's place.
  auto twice = NewMessageFromBytes(R"({"val_t":"object","val":{"a":1,"b":2,"a":3}})").value();
  // The ordered parse keeps members in text order, so the dump shows the place of "a" as well as
  // its final value.
  auto ordered = base::json::ParseOrdered(twice->GetRawObjectValue());
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->dump(), R"({"a":3,"b":2})");
}

TEST(MessageRead, QuotedPeerTextIsCut) {
  const std::string huge(10'000, 'z');
  // Three routes by which a peer's text gets into an error: a getter of the wrong kind quoting the
  // held value, a list element that does not convert, and a property that does not convert.
  auto text = NewMessageFromBytes(R"({"val_t":"string","val":")" + huge + R"("})").value();
  auto list = NewMessageFromBytes(R"({"val_t":"int_array","val":[")" + huge + R"("]})").value();
  auto props = NewMessageFromBytes(R"({"val_t":"null","props":{"p":")" + huge + R"("}})").value();
  for (const auto& error : {text->GetIntValue().error(), list->GetIntArrayValue().error(),
                            props->Properties.GetIntValue("p").error()}) {
    SCOPED_TRACE(error.Text().substr(0, 60));
    // With 256 bytes quoted, this leaves fewer than 144 for the note on the length and the wording
    // around it.
    EXPECT_LT(error.Text().size(), 400u);
    // The number in brackets is the length of the whole text, not of the part left out.
    EXPECT_NE(error.Text().find(std::string(256, 'z') + "... (10000 bytes)"), std::string::npos);
  }
  EXPECT_EQ(QuotePeerText("short"), "short");
  // Never in the middle of a UTF-8 sequence.
  EXPECT_EQ(QuotePeerText(std::string(255, 'a') + "\u00e9" + "b"),
            std::string(255, 'a') + "... (258 bytes)");
}

// Under "object" any JSON value is allowed, not only an object. Value stays empty and the bytes
// wait for GetObjectValue, so a mismatch with the caller's type shows only then.
TEST(MessageRead, ObjectValuesKeepTheirBytes) {
  struct Case {
    std::string_view body;
    std::string_view raw;
  };
  // The second and third rows hold a ] inside a text and an escaped quote, where finding the end
  // of the value by looking for the next bracket or quote would stop too early.
  for (auto [body, raw] : std::array{
           Case{R"({"val_t":"object","val":{"unit" : "W","VALUE":2}})",
                R"({"unit" : "W","VALUE":2})"},
           Case{R"({"val_t":"object","val":[1,{"a":"]"}]})", R"([1,{"a":"]"}])"},
           Case{R"({"val_t":"object","val":"t\"x"})", R"("t\"x")"},
           Case{R"({"val_t":"object","val":-1.50})", "-1.50"},
           Case{R"({"val_t":"object","val":null})", "null"},
       }) {
    SCOPED_TRACE(body);
    auto m = NewMessageFromBytes(body).value();
    EXPECT_EQ(m->GetRawObjectValue(), raw);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(m->Value));
    EXPECT_FALSE(m->DecodeError.has_value());
  }
  auto m = NewMessageFromBytes(R"({"val_t":"object","val":{"unit" : "W","VALUE":2}})").value();
  Reading r;
  // "VALUE" fills the field named "value": member names are matched without regard to case.
  ASSERT_TRUE(m->GetObjectValue(r).has_value());
  EXPECT_EQ(r.unit, "W");
  EXPECT_EQ(r.value, 2.0);

  // Without "val" there are no bytes to keep, so this is an error already at decoding. It differs
  // from "val":null above, which keeps the four bytes null and is no error.
  auto missing = NewMessageFromBytes(R"({"val_t":"object"})").value();
  EXPECT_TRUE(missing->GetRawObjectValue().empty());
  EXPECT_TRUE(missing->DecodeError.has_value());
  EXPECT_FALSE(missing->GetObjectValue(r).has_value());

  // The value is well-formed JSON, so the envelope decodes. The failure comes from reading the
  // text "x" into a number field.
  auto misfit = NewMessageFromBytes(R"({"val_t":"object","val":{"value":"x"}})").value();
  EXPECT_FALSE(misfit->GetObjectValue(r).has_value());

  // Built here, an object value has no raw bytes to read back.
  EXPECT_FALSE(NewObjectMessage("t", "s", Reading{"W", 1})->GetObjectValue(r).has_value());
}

// A broken body still gives a message holding the members read before the break. DecodeError
// speaks only for the value and Whole for the body, so either can be bad without the other.
TEST(MessageRead, FirstKeyWinsAndBrokenBodiesKeepWhatCameFirst) {
  struct Case {
    std::string_view body;
    std::string_view type;
    AnyValue value;
    bool value_error;
    bool whole;  // one JSON object and nothing after it but blanks
  };
  // A truncated body whose 3 was already read has no value error but is not whole. With garbage
  // before any "val_t", both fail. A "type" inside a nested object does not count, a "type" that
  // is no text is left empty, and a second {} after the first object makes the body not whole
  // although each is valid alone.
  for (const auto& [body, type, value, value_error, whole] : std::array{
           Case{R"({"type":"a","type":"b","val_t":"null"})", "a", std::monostate{}, false, true},
           Case{R"({"val_t":"int","val":1,"val":2,"val_t":"string"})", "", std::int64_t{1}, false,
                true},
           Case{R"({"type":"\u0061\/b","val_t":"null"})", "a/b", std::monostate{}, false, true},
           Case{R"({"inner":{"type":"x"},"type":"a","val_t":"null"})", "a", std::monostate{}, false,
                true},
           Case{R"({"type":7,"val_t":"null"})", "", std::monostate{}, false, true},
           Case{" {\"type\":\"a\",\"val_t\":\"null\"}\r\n", "a", std::monostate{}, false, true},
           Case{R"({"type":"a", garbage)", "a", std::monostate{}, true, false},
           Case{R"({"type":"a","val_t":"int","val":3} trailing)", "a", std::int64_t{3}, false,
                false},
           Case{R"({"type":"a","val_t":"int","val":3}{})", "a", std::int64_t{3}, false, false},
           Case{R"({"type":"a","val_t":"int","val":[1)", "a", std::int64_t{0}, true, false},
           // Cut short: before the closing brace, inside a text, after a member's colon.
           Case{R"({"type":"a","val_t":"int","val":3)", "a", std::int64_t{3}, false, false},
           Case{R"({"type":"a","val_t":"int","val":3,"uid":"12)", "a", std::int64_t{3}, false,
                false},
           Case{R"({"type":"a","val_t":"int","val":3,"ctime":)", "a", std::int64_t{3}, false,
                false},
           Case{"", "", std::monostate{}, true, false},
           Case{"not json", "", std::monostate{}, true, false},
           Case{"[1,2]", "", std::monostate{}, true, false},
       }) {
    SCOPED_TRACE(body);
    auto m = NewMessageFromBytes(body);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ((*m)->Type, type);
    EXPECT_TRUE((*m)->Value == value);
    EXPECT_EQ((*m)->DecodeError.has_value(), value_error);
    EXPECT_EQ((*m)->Whole, whole);
  }

  // Nothing is filled in for an empty body, not even a version or an id, so each text member has
  // to be empty. A text member added to the message has to be added to this list by hand.
  auto empty = NewMessageFromBytes("").value();
  for (const std::string* f :
       {&empty->Type, &empty->Service, &empty->ValueType, &empty->Version, &empty->CorrelationID,
        &empty->ResponseToTopic, &empty->Source, &empty->CreationTime, &empty->UID, &empty->Topic,
        &empty->ValueObj}) {
    EXPECT_TRUE(f->empty());
  }
  EXPECT_TRUE(empty->Properties.IsAbsent());
  EXPECT_FALSE(empty->Tags.has_value());
  EXPECT_FALSE(empty->Storage.has_value());
}

// Unlike "val", these three members are strict: one of the wrong shape fails the whole decode and
// no message comes back. null is accepted and means absent.
TEST(MessageRead, PropsStorageAndTagsThroughTheJsonReader) {
  struct Case {
    std::string_view members;
    bool decodes;
  };
  // A number is not turned into text here, neither as a property nor as a tag. Inside "storage",
  // names match in any case and an unknown member such as "x" is passed over.
  for (auto [members, decodes] : std::array{
           Case{R"("props":{"a":"1","b":"x"})", true},
           Case{R"("props":{"a":1})", false},
           Case{R"("props":null)", true},
           Case{R"("props":[])", false},
           Case{R"("storage":{"STRATEGY":"skip","x":1})", true},
           Case{R"("storage":"skip")", false},
           Case{R"("storage":{"strategy":1})", false},
           Case{R"("tags":["a","b"])", true},
           Case{R"("tags":[1])", false},
           Case{R"("tags":{})", false},
           Case{R"("tags":null)", true},
       }) {
    SCOPED_TRACE(members);
    auto m = NewMessageFromBytes(std::string(R"({"val_t":"null",)") + std::string(members) + "}");
    EXPECT_EQ(m.has_value(), decodes);
  }
  // The two duplicate rules meet here. Inside one props object the later "a" wins, giving "2", but
  // of two "props" members in the envelope the first counts, so "z" never appears.
  auto m = NewMessageFromBytes(R"({"props":{"a":"1","a":"2"},"storage":{"STRATEGY":"skip"},)"
                               R"("tags":[],"props":{"z":"z"}})")
               .value();
  EXPECT_EQ(m->Properties.Values(), (Props::Map{{"a", "2"}}));
  EXPECT_EQ(m->Storage->Strategy, "skip");
  // Present but empty, which is not the same as the absent tags checked next.
  EXPECT_EQ(m->Tags, Tags{});
  auto none = NewMessageFromBytes(R"({"props":null,"tags":null,"storage":null})").value();
  EXPECT_TRUE(none->Properties.IsAbsent());
  EXPECT_FALSE(none->Tags.has_value());
  EXPECT_FALSE(none->Storage.has_value());
}

// The props of a report are read without the JSON reader where they are plain texts: whatever
// the text, the message holds what the reader reads, or fails where it fails.
TEST(MessageRead, PropsAreWhatTheJsonReaderReads) {
  // Past the plain texts come the inputs where a shortcut could part from the reader: escapes,
  // bytes that are not UTF-8, a raw tab, a trailing comma, a number, a nested object and a missing
  // colon.
  for (std::string_view props : {
           R"({"unit":"W"})",
           R"( { "unit" : "W" , "a":"" ,"":"x"} )",
           R"({})",
           R"({"a":"1","a":"2"})",
           R"({"a":"\u0041","b":"\"q\""})",
           "{\"a\":\"\xc3\xa9\"}",
           "{\"a\":\"\xff\"}",
           "{\"a\":\"x\ty\"}",
           R"({"a":"1",})",
           R"({"a":1})",
           R"({"a":{"b":"c"}})",
           R"({"a" "1"})",
       }) {
    SCOPED_TRACE(props);
    // The reader's own outcome is the expectation, so rows state none and a new one needs just its
    // text. After a failed read this map is not looked at.
    Props::Map want;
    auto read = base::json::ReadInto(props, want);
    auto m =
        NewMessageFromBytes(std::string(R"({"val_t":"null","props":)") + std::string(props) + "}");
    ASSERT_EQ(m.has_value(), read.has_value());
    if (m) {
      EXPECT_EQ((*m)->Properties.Values(), want);
    }
  }
}

// The id and time can stay as generated, because both texts come from the same message. -3 is
// written without a fraction and is a float again after reading only because "val_t" says
// float_map.
TEST(MessageRead, RoundTripsEveryMember) {
  auto m = NewMessage("evt.meter.report", "meter_elec", "float_map",
                      FloatMap{{"p1", 1.5}, {"p2", -3}}, Props{{"unit", "A"}}, Tags{"t"});
  m->WithStorageStrategy("skip", "sv");
  m->ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:x/ad:1";
  m->Source = "loadwarden";
  m->Topic = "some/topic";
  m->CorrelationID = "c";
  auto text = m->SerializeToJson().value();
  auto back = NewMessageFromBytes(text).value();
  // Writing the decoded message again checks every member in one comparison, including those set
  // by hand above.
  EXPECT_EQ(back->SerializeToJson().value(), text);
  EXPECT_EQ(back->Properties, m->Properties);
  EXPECT_FALSE(back->DecodeError.has_value());
}

// ---- Getters ----

TEST(MessageGetters, SucceedOnlyForTheKindHeld) {
  // The empty value comes first and no getter reads it, which is why there are 13 values for 12
  // getters.
  const std::array<AnyValue, 13> values = {std::monostate{},
                                           std::string("s"),
                                           std::int64_t{3},
                                           2.5,
                                           true,
                                           StrArray{"a"},
                                           IntArray{1},
                                           FloatArray{0.5},
                                           BoolArray{true},
                                           StrMap{{"k", "v"}},
                                           IntMap{{"k", 1}},
                                           FloatMap{{"k", 1.5}},
                                           BoolMap{{"k", false}}};
  // Getter i reads the kind of values[i + 1].
  const std::array<std::function<base::Result<void>(const TrelMessage&)>, 12> getters = {
      [](const TrelMessage& m) { return Drop(m.GetStringValue()); },
      [](const TrelMessage& m) { return Drop(m.GetIntValue()); },
      [](const TrelMessage& m) { return Drop(m.GetFloatValue()); },
      [](const TrelMessage& m) { return Drop(m.GetBoolValue()); },
      [](const TrelMessage& m) { return Drop(m.GetStrArrayValue()); },
      [](const TrelMessage& m) { return Drop(m.GetIntArrayValue()); },
      [](const TrelMessage& m) { return Drop(m.GetFloatArrayValue()); },
      [](const TrelMessage& m) { return Drop(m.GetBoolArrayValue()); },
      [](const TrelMessage& m) { return Drop(m.GetStrMapValue()); },
      [](const TrelMessage& m) { return Drop(m.GetIntMapValue()); },
      [](const TrelMessage& m) { return Drop(m.GetFloatMapValue()); },
      [](const TrelMessage& m) { return Drop(m.GetBoolMapValue()); },
  };
  for (std::size_t v = 0; v < values.size(); ++v) {
    // "val_t" plays no part: every envelope here claims to be a string.
    auto m = NewMessage("t", "s", "string", values[v]);
    for (std::size_t g = 0; g < getters.size(); ++g) {
      SCOPED_TRACE(::testing::Message() << "value " << v << " getter " << g);
      auto r = getters[g](*m);
      // For v = 2, the int64, only g = 1, GetIntValue, may succeed. v = 0 matches nothing, as g +
      // 1 is at least 1. No kind is converted to another: the float getter refuses an int.
      EXPECT_EQ(r.has_value(), v == g + 1);
      if (!r) {
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(r.error().Text().rfind("wrong value type. expected ", 0), 0u);
      }
    }
  }

  auto m = NewStrMapMessage("t", "s", StrMap{{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(m->GetStrMapValue().value(), (StrMap{{"a", "1"}, {"b", "2"}}));
  struct Case {
    AnyValue held;
    std::string_view error;
  };
  // The rows show how a held value is put into words: <nil> for none, texts without quotes, lists
  // separated by blanks, and maps with sorted keys, so that {b:2, a:1} reads map[a:1 b:2].
  for (const auto& [held, error] : std::array{
           Case{std::int64_t{3}, "wrong value type. expected float64, got 3"},
           Case{std::monostate{}, "wrong value type. expected float64, got <nil>"},
           Case{std::string("x y"), "wrong value type. expected float64, got x y"},
           Case{IntMap{{"b", 2}, {"a", 1}}, "wrong value type. expected float64, got map[a:1 b:2]"},
           Case{BoolArray{true, false}, "wrong value type. expected float64, got [true false]"},
       }) {
    EXPECT_EQ(NewMessage("t", "s", "float", held)->GetFloatValue().error().Text(), error);
  }
  EXPECT_EQ(NewNullMessage("t", "s")->GetIntArrayValue().error().Text(),
            "wrong value type. expected []int64], got <nil>");
  EXPECT_EQ(NewIntMessage("t", "s", 3)->GetIntValue().value(), 3);
  EXPECT_EQ(NewMessage("t", "s", "float", 2.5)->GetFloatValue().value(), 2.5);
}

TEST(PropsGetters, ConvertTheirText) {
  // Properties are stored as text and converted when asked for, so one property can suit several
  // getters: "i" reads as the int -42 and as the float -42.0.
  Props p{{"i", "-42"},
          {"plus", "+7"},
          {"big", "9223372036854775808"},
          {"f", "1.5e3"},
          {"inf", "-Infinity"},
          {"nan", "NaN"},
          {"huge", "1e400"},
          {"b", "True"},
          {"yes", "yes"},
          {"t", "2024-01-02T10:00:00Z"},
          {"zero", "0001-01-01T00:00:00Z"},
          {"text", "x"}};
  EXPECT_EQ(p.GetStringValue("text"), "x");
  EXPECT_EQ(p.GetStringValue("missing"), std::nullopt);
  EXPECT_EQ(p.GetIntValue("i").value(), -42);
  EXPECT_EQ(p.GetIntValue("plus").value(), 7);
  // A missing property is a success without a value, not an error. value() unwraps the result here
  // and leaves the optional to be compared.
  EXPECT_EQ(p.GetIntValue("missing").value(), std::nullopt);
  EXPECT_EQ(p.GetFloatValue("f").value(), 1500.0);
  // A spelled-out infinity is accepted, whereas "1e400", a number too large for a double, is an
  // error further down.
  EXPECT_EQ(p.GetFloatValue("inf").value(), -std::numeric_limits<double>::infinity());
  // NaN is unequal to itself, so EXPECT_EQ could not confirm it. The first value() unwraps the
  // result, the second the optional.
  EXPECT_TRUE(std::isnan(p.GetFloatValue("nan").value().value()));
  EXPECT_EQ(p.GetFloatValue("i").value(), -42.0);
  EXPECT_EQ(p.GetBoolValue("b").value(), true);
  EXPECT_EQ(p.GetBoolValue("missing").value(), std::nullopt);
  EXPECT_EQ(p.GetTimestampValue("t").value()->Unix(), 1704189600);
  EXPECT_EQ(p.GetTimestampValue("missing").value(), std::nullopt);

  struct Case {
    base::Result<void> r;
    std::string_view error;
  };
  // "1.5e3" is refused as an int although it equals 1500, because the text must be an integer as
  // written. The zero time is refused as a timestamp although its text is well formed.
  for (const auto& [r, error] : std::array{
           Case{Drop(p.GetIntValue("big")),
                "property big has wrong value type, expected int, got 9223372036854775808"},
           Case{Drop(p.GetIntValue("f")),
                "property f has wrong value type, expected int, got 1.5e3"},
           Case{Drop(p.GetFloatValue("huge")),
                "property huge has wrong value type, expected float, got 1e400"},
           Case{Drop(p.GetFloatValue("text")),
                "property text has wrong value type, expected float, got x"},
           Case{Drop(p.GetBoolValue("yes")),
                "property yes has wrong value type, expected bool, got yes"},
           Case{Drop(p.GetTimestampValue("zero")),
                "property zero has wrong value type, expected RFC3339 timestamp, got "
                "0001-01-01T00:00:00Z"},
       }) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), error);
  }

  // Six spellings each stand for true and false. Mixed case such as "tRUE" is refused, blanks are
  // not trimmed, and an empty text is an error and not false.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_EQ((Props{{"p", std::string(t)}}).GetBoolValue("p").value(), true) << t;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ((Props{{"p", std::string(f)}}).GetBoolValue("p").value(), false) << f;
  for (std::string_view bad : {"tRUE", "yes", "", " 1"})
    EXPECT_FALSE((Props{{"p", std::string(bad)}}).GetBoolValue("p").has_value()) << bad;

  // Reading from absent props works as from empty ones: nothing is found and nothing fails.
  Props absent;
  EXPECT_TRUE(absent.IsAbsent());
  EXPECT_EQ(absent.GetIntValue("i").value(), std::nullopt);
  EXPECT_TRUE(absent.Values().empty());
}

// ---- Times ----

TEST(ParseTime, FourLayouts) {
  struct Case {
    std::string_view text;
    std::int64_t unix;  // 0: the zero time
    int nanos;
    // Seconds east of UTC, so -01:30 is -(3600 + 1800) = -5400.
    int offset;
  };
  // With a T no blank may stand before the zone, and with a blank in place of the T one must; the
  // mixed forms are refused. A fraction may follow a dot or a comma, and digits past the ninth are
  // dropped. 10:00 at +01:00 is 3600 seconds earlier than 10:00 Z, hence 1704186000 against
  // 1704189600.
  for (auto [text, unix, nanos, offset] : std::array{
           Case{"2024-01-02T10:00:00Z", 1704189600, 0, 0},
           Case{"2024-01-02T10:00:00.123456789+01:00", 1704186000, 123456789, 3600},
           Case{"2024-01-02T10:00:00+0100", 1704186000, 0, 3600},
           Case{"2024-01-02 10:00:00.5 +0100", 1704186000, 500000000, 3600},
           Case{"2024-01-02 10:00:00 -01:30", 1704195000, 0, -5400},
           Case{"2024-01-02 10:00:00,25 Z", 1704189600, 250000000, 0},
           Case{"2024-01-02T10:00:00.1234567891234Z", 1704189600, 123456789, 0},
           Case{"2024-02-29T00:00:00Z", 1709164800, 0, 0},
           Case{"2024-01-02T10:00:00", 0, 0, 0},
           Case{"2024-01-02T25:00:00Z", 0, 0, 0},
           Case{"2023-02-29T00:00:00Z", 0, 0, 0},
           Case{"2024-13-01T00:00:00Z", 0, 0, 0},
           Case{"2024-01-02T10:60:00Z", 0, 0, 0},
           Case{"2024-01-02T10:00:60Z", 0, 0, 0},
           Case{"2024-01-02T10:00:00+01", 0, 0, 0},
           Case{"2024-01-02T10:00:00 +0100", 0, 0, 0},
           Case{"2024-01-02 10:00:00+0100", 0, 0, 0},
           Case{"2024-01-02t10:00:00Z", 0, 0, 0},
           Case{"2024-01-02T10:00:00.Z", 0, 0, 0},
           Case{"2024-01-02T10:00:00Z ", 0, 0, 0},
           Case{"2024-1-02T10:00:00Z", 0, 0, 0},
           Case{"", 0, 0, 0},
       }) {
    SCOPED_TRACE(text);
    base::Time t = ParseTime(text);
    // Zero can mark a refused text because no row expects the Unix epoch itself; a row for that
    // moment would need another marker.
    if (unix == 0) {
      EXPECT_TRUE(t.IsZero());
      continue;
    }
    EXPECT_EQ(t.Unix(), unix);
    EXPECT_EQ(t.Nanosecond(), nanos);
    // The Unix time is the same in any zone, so whether the offset was kept has to be checked
    // separately.
    EXPECT_EQ(t.Offset(), offset);
  }
  // A valid text for the zero time gives the same result as an unreadable one, so callers cannot
  // tell the two apart by IsZero.
  EXPECT_TRUE(ParseTime("0001-01-01T00:00:00Z").IsZero());
}

}  // namespace
}  // namespace trelkit
