/*
 * Pins down the texts base::json writes and the rules by which it reads them back. A few small
 * records, given member names by Fields specialisations, stand for the supported member kinds; the
 * tests send them, or bare nlohmann values, through Write, Read and ReadInto and compare whole
 * texts, held values or error texts. Rules with many cases sit in tables, where SCOPED_TRACE names
 * the row that failed. The tests share the record types but no state, so they can run in any
 * order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace {

using base::json::Field;
using base::json::kOmitEmpty;
using base::json::Style;
using nlohmann::json;

struct Inner {
  std::string label;
  int count = 0;
};

// None of these fields has kOmitEmpty, so a written Sample carries all twelve members, with an
// empty optional as null. A field added here also changes the full text expected in
// RecordsInFieldOrder.
struct Sample {
  std::string name;
  double value = 0;
  std::optional<int> n;
  bool on = false;
  std::vector<std::string> tags;
  std::map<std::string, int> weights;
  Inner inner;
  std::int32_t i32 = 0;
  std::uint8_t u8 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  json any;
};

// Every field is registered with kOmitEmpty, even `always`. That one is a plain record, and the
// record codec has no IsEmpty, so the generic IsEmpty answers false and the member is written
// whatever it holds.
struct Omitting {
  std::string text;
  bool flag = false;
  int number = 0;
  double real = 0;
  std::vector<int> list;
  std::map<std::string, std::string> map;
  std::optional<Inner> maybe;
  json any;
  Inner always;
};

// Two fields whose names differ only in letter case.
struct Twins {
  std::string lower;
  std::string upper;
};

struct Timed {
  base::Time at;
};

}  // namespace

// Specialisations of a base::json template cannot stand inside the unnamed namespace, which is why
// it is closed above and reopened below. They must also come before the first Write or Read of the
// type, since the Record concept picks the codec by whether Fields<T>::value exists.
template <>
struct base::json::Fields<Inner> {
  static constexpr auto value =
      std::tuple{Field("label", &Inner::label), Field("count", &Inner::count)};
};

template <>
struct base::json::Fields<Sample> {
  static constexpr auto value =
      std::tuple{Field("name", &Sample::name),   Field("value", &Sample::value),
                 Field("n", &Sample::n),         Field("on", &Sample::on),
                 Field("tags", &Sample::tags),   Field("weights", &Sample::weights),
                 Field("inner", &Sample::inner), Field("i32", &Sample::i32),
                 Field("u8", &Sample::u8),       Field("i64", &Sample::i64),
                 Field("f32", &Sample::f32),     Field("any", &Sample::any)};
};

template <>
struct base::json::Fields<Omitting> {
  static constexpr auto value = std::tuple{
      Field("text", &Omitting::text, kOmitEmpty),     Field("flag", &Omitting::flag, kOmitEmpty),
      Field("number", &Omitting::number, kOmitEmpty), Field("real", &Omitting::real, kOmitEmpty),
      Field("list", &Omitting::list, kOmitEmpty),     Field("map", &Omitting::map, kOmitEmpty),
      Field("maybe", &Omitting::maybe, kOmitEmpty),   Field("any", &Omitting::any, kOmitEmpty),
      Field("always", &Omitting::always, kOmitEmpty)};
};

template <>
struct base::json::Fields<Twins> {
  // Exact lookup tells "id" from "ID", while case-insensitive lookup matches both. The declared
  // order matters too: a member spelled "Id" goes to the first of the two.
  static constexpr auto value = std::tuple{Field("id", &Twins::lower), Field("ID", &Twins::upper)};
};

template <>
struct base::json::Fields<Timed> {
  static constexpr auto value = std::tuple{Field("at", &Timed::at)};
};

namespace {

TEST(JsonWrite, NumbersInShortestRoundTripForm) {
  struct Case {
    double in;
    std::string_view out;
  };
  // The rows sit on both sides of the switches between plain and exponent form: 1e-6 is written
  // out as 0.000001 but 1e-7 is not, and 1e20 gets all its digits while 1e21 becomes 1e+21.
  // Negative zero loses its sign, and 5e-324 and 1.7976931348623157e308 are the smallest and
  // largest positive doubles.
  for (auto [in, out] :
       std::array{Case{22.0, "22"}, Case{0.1, "0.1"}, Case{-1.5, "-1.5"}, Case{1e-7, "1e-7"},
                  Case{1e-6, "0.000001"}, Case{1.5e-10, "1.5e-10"}, Case{1e21, "1e+21"},
                  Case{1e20, "100000000000000000000"}, Case{123456789.125, "123456789.125"},
                  Case{-0.0, "0"}, Case{5e-324, "5e-324"},
                  Case{1.7976931348623157e308, "1.7976931348623157e+308"},
                  Case{1.2345678901234567e20, "123456789012345670000"}, Case{1.5e-7, "1.5e-7"},
                  Case{-2.5e25, "-2.5e+25"}, Case{0.000123, "0.000123"}, Case{1e100, "1e+100"}}) {
    SCOPED_TRACE(out);
    EXPECT_EQ(base::json::Write(json(in)).value(), out);
    // Checks the table itself: the expected text must parse back to the very same double. The -0.0
    // row passes because 0 and -0.0 compare equal.
    EXPECT_EQ(std::strtod(std::string(out).c_str(), nullptr), in);
  }
  // The smallest int64 is built by subtraction because 9223372036854775808 does not fit a long
  // long before the minus sign is applied. Both limits must keep all their digits, which a detour
  // through double would not ensure for the unsigned one.
  EXPECT_EQ(base::json::Write(json(-9223372036854775807LL - 1)).value(), "-9223372036854775808");
  EXPECT_EQ(base::json::Write(json(18446744073709551615ULL)).value(), "18446744073709551615");
}

TEST(JsonWrite, NonFiniteNumbersFailTheWholeWrite) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    // The bad number comes after output has already been produced, and inside a nested array, so
    // this shows that the earlier part is discarded and not returned as a truncated text.
    auto r = base::json::Write(json{{"a", 1}, {"b", json::array({1, bad})}});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalid));
    EXPECT_EQ(r.error().Text().rfind("json: unsupported value: ", 0), 0u) << r.error().Text();
  }
  Sample s;
  // Takes the record path instead of a bare value: the float is widened to double before
  // Writer::Double sees it, and infinity survives that conversion.
  s.f32 = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(base::json::Write(s).has_value());
}

TEST(JsonWrite, TextsAreEscapedAndRepaired) {
  struct Case {
    std::string in;
    std::string_view out;
  };
  for (const auto& [in, out] : std::array{
           Case{"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
           Case{"q\"\\/", R"("q\"\\/")"}, Case{"\n\r\t\b\f", R"("\n\r\t\b\f")"},
           Case{std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
           Case{"a\u2028b\u2029c", R"("a\u2028b\u2029c")"}, Case{"é€😀", "\"é€😀\""},
           Case{"\xff", R"("\ufffd")"}, Case{"\xe2\x82", R"("\ufffd\ufffd")"},  // cut short
           Case{"\xe2\x82z", R"("\ufffd\ufffdz")"},
           Case{"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
           Case{"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
           Case{"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
       }) {
    SCOPED_TRACE(out);
    std::string got;
    base::json::AppendString(got, in);
    EXPECT_EQ(got, out);
  }
}

TEST(JsonWrite, ValuesAndMapsInByteOrderOfKeys) {
  // The keys are given out of order on purpose of the check: by bytes, B (0x42) comes before a
  // (0x61), and é, which starts with 0xC3, comes after all ASCII letters.
  json v = {{"b", 1},
            {"a", json::array({true, nullptr, "x"})},
            {"B", json::object()},
            {"\xc3\xa9", 2},
            {"c", json::array()}};
  EXPECT_EQ(base::json::Write(v).value(), R"({"B":{},"a":[true,null,"x"],"b":1,"c":[],"é":2})");
}

TEST(JsonWrite, OrderedValuesInTheirOwnOrder) {
  // The input is already compact and its keys are not sorted at the top or in the nested object,
  // so comparing with the same text catches both a reordering and a stray blank.
  const std::string text = R"({"b":1,"a":{"z":[true,null],"y":"x"},"B":{}})";
  auto v = base::json::ParseOrdered(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(base::json::Write(*v).value(), text);
}

TEST(JsonWrite, RecordsInFieldOrder) {
  Sample s;
  s.name = "meter<1>";
  s.value = 22.0;
  s.tags = {"x"};
  s.weights = {{"z", 1}, {"a", 2}};
  s.inner = {"in", 3};
  s.i64 = -5;
  s.f32 = 0.5;
  s.any = json{{"k", 1.5}};
  EXPECT_EQ(base::json::Write(s).value(),
            R"({"name":"meter\u003c1\u003e","value":22,"n":null,"on":false,"tags":["x"],)"
            R"("weights":{"a":2,"z":1},"inner":{"label":"in","count":3},"i32":0,"u8":0,)"
            R"("i64":-5,"f32":0.5,"any":{"k":1.5}})");
}

TEST(JsonWrite, OmitEmptyLeavesOutEachEmptyKind) {
  EXPECT_EQ(base::json::Write(Omitting{}).value(), R"({"always":{"label":"","count":0}})");
  Omitting full;
  full.text = "t";
  full.flag = true;
  full.number = -1;
  full.real = 0.5;
  full.list = {1};
  full.map = {{"k", "v"}};
  // An optional counts as empty only when it holds nothing, so one holding a default Inner is
  // written. In the same way `any` is left out only when null, and the empty array below appears
  // as [].
  full.maybe = Inner{};
  full.any = json::array();
  EXPECT_EQ(base::json::Write(full).value(),
            R"({"text":"t","flag":true,"number":-1,"real":0.5,"list":[1],"map":{"k":"v"},)"
            R"("maybe":{"label":"","count":0},"any":[],)"
            R"("always":{"label":"","count":0}})");
}

TEST(JsonWrite, IndentedWithTabs) {
  // The members left empty here must leave no blank line or stray comma behind. The first member
  // written is `list`, the fifth field, and it has to follow the opening brace directly.
  Omitting o;
  o.list = {1, 2};
  o.map = {{"k", "v"}};
  o.any = json{{"e", json::array()}, {"o", json::object()}};
  EXPECT_EQ(base::json::Write(o, Style::kIndented).value(),
            "{\n\t\"list\": [\n\t\t1,\n\t\t2\n\t],\n\t\"map\": {\n\t\t\"k\": \"v\"\n\t},\n"
            "\t\"any\": {\n\t\t\"e\": [],\n\t\t\"o\": {}\n\t},\n"
            "\t\"always\": {\n\t\t\"label\": \"\",\n\t\t\"count\": 0\n\t}\n}");
  // An empty container stays on one line even when indented, and a lone value at the top gets no
  // line break or tab.
  EXPECT_EQ(base::json::Write(json::array(), Style::kIndented).value(), "[]");
  EXPECT_EQ(base::json::Write(json(1), Style::kIndented).value(), "1");
}

TEST(JsonWrite, WriterSplicesRawText) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("a");
  // The odd blanks inside the raw text must survive unchanged. The Writer still counts the splice
  // as a value, which is how the comma before "b" and the one between 1 and 2 get there.
  w.Raw(R"({"x": 1 })");
  w.Key("b");
  w.BeginArray();
  w.Raw("1");
  w.Raw("2");
  w.EndArray();
  w.EndObject();
  // Finish can be called only on an rvalue, hence the move; the writer is not used again.
  EXPECT_EQ(std::move(w).Finish().value(), R"({"a":{"x": 1 },"b":[1,2]})");
}

TEST(JsonRead, MembersMatchFieldsByNameThenLetterCase) {
  struct Case {
    std::string_view doc;
    std::string name;
    std::optional<int> n;
  };
  // The name starts as "keep" in every row, so a member that is absent can be told from one that
  // was read. Sample has no field called NAME, so that member falls back to `name` and competes
  // with it by position in the document. For n, a later null empties the optional again, and a
  // later 2 fills it after a null.
  for (const auto& [doc, name, n] : std::array{
           Case{R"({"name":"a","n":1})", "a", 1},
           Case{R"({"NAME":"a","N":1})", "a", 1},
           Case{R"({"nAmE":"a","unknown":{"deep":[1]}})", "a", std::nullopt},
           Case{R"({"name":"a","NAME":"b"})", "b", std::nullopt},  // the later member wins
           Case{R"({"NAME":"b","name":"a"})", "a", std::nullopt},
           Case{R"({"name":"a","name":"c"})", "c", std::nullopt},
           Case{R"({"n":1,"n":null})", "keep", std::nullopt},
           Case{R"({"n":null,"n":2})", "keep", 2},
           Case{R"({})", "keep", std::nullopt},
       }) {
    SCOPED_TRACE(doc);
    Sample s;
    s.name = "keep";
    ASSERT_TRUE(base::json::ReadInto(doc, s).has_value());
    EXPECT_EQ(s.name, name);
    EXPECT_EQ(s.n, n);
  }

  // The exact name takes the member even when another field matches it without letter case.
  for (auto [doc, lower, upper] : std::array<std::array<std::string_view, 3>, 3>{{
           {R"({"id":"a"})", "a", ""},
           {R"({"ID":"b"})", "", "b"},
           {R"({"Id":"c"})", "c", ""},  // no exact match: the first field in order
       }}) {
    SCOPED_TRACE(doc);
    auto t = base::json::Read<Twins>(doc);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->lower, lower);
    EXPECT_EQ(t->upper, upper);
  }
}

TEST(JsonRead, NumbersAreCheckedForTheFieldsWidth) {
  struct Case {
    std::string_view doc;
    bool ok;
  };
  // Integers are judged by how the number is written as well as by its size: 3.0 is refused for an
  // int32 although it is whole. 9223372036854775808 still fits 64 unsigned bits but not int64, and
  // 18446744073709551616 fits neither. 1e39 is a finite double above the float maximum of about
  // 3.4e38, while 1e309 is beyond double.
  for (auto [doc, ok] : std::array{
           Case{R"({"i32":2147483647})", true},
           Case{R"({"i32":-2147483648})", true},
           Case{R"({"i32":2147483648})", false},
           Case{R"({"i32":-2147483649})", false},
           Case{R"({"i32":5.7})", false},
           Case{R"({"i32":3e9})", false},
           Case{R"({"i32":3.0})", false},
           Case{R"({"i32":"3"})", false},
           Case{R"({"u8":255})", true},
           Case{R"({"u8":256})", false},
           Case{R"({"u8":-1})", false},
           Case{R"({"i64":9223372036854775807})", true},
           Case{R"({"i64":-9223372036854775808})", true},
           Case{R"({"i64":9223372036854775808})", false},
           Case{R"({"i64":18446744073709551616})", false},
           Case{R"({"value":3})", true},
           Case{R"({"value":1e308})", true},
           Case{R"({"value":1e309})", false},
           Case{R"({"f32":1e39})", false},
           Case{R"({"value":"1"})", false},
           Case{R"({"on":1})", false},
           Case{R"({"name":1})", false},
           Case{R"({"tags":"x"})", false},
           Case{R"({"tags":[1]})", false},
           Case{R"({"inner":[]})", false},
           Case{R"({"weights":{"a":"b"}})", false},
       }) {
    SCOPED_TRACE(doc);
    Sample s;
    auto r = base::json::ReadInto(doc, s);
    EXPECT_EQ(r.has_value(), ok) << (r ? "" : r.error().Text());
    if (!r) {
      EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalid));
    }
  }
  Sample s;
  // The table above checks only success or failure; this makes sure that the numbers arrive
  // intact. 200 would turn negative if it passed through a signed byte, and 0.25 has an exact
  // float form, so equality is fair.
  ASSERT_TRUE(base::json::ReadInto(R"({"i32":-7,"u8":200,"i64":-9,"value":3,"f32":0.25})", s));
  EXPECT_EQ(s.i32, -7);
  EXPECT_EQ(s.u8, 200);
  EXPECT_EQ(s.i64, -9);
  EXPECT_EQ(s.value, 3.0);
  EXPECT_EQ(s.f32, 0.25f);
}

TEST(JsonRead, ErrorsNameTheMemberPath) {
  Sample s;
  // Errors are wrapped from the inside out, first with COUNT and then with inner, and AtTop comes
  // last. The path uses the document's spelling, COUNT, not the field's name.
  auto r = base::json::ReadInto(R"({"inner":{"COUNT":5.7}})", s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            R"(json: member "inner": member "COUNT": cannot read number 5.7 into int32)");
  r = base::json::ReadInto(R"({"tags":["a",2]})", s);
  ASSERT_FALSE(r.has_value());
  // The index counts from zero: "a" was read as element 0, so the 2 is element 1. A value of the
  // wrong kind is named by its kind alone, without the number shown in the message above.
  EXPECT_EQ(r.error().Text(), R"(json: member "tags": element 1: cannot read number into string)");
}

TEST(JsonRead, DocumentIsLaidOverWhatTheRecordHolds) {
  Sample s;
  s.name = "default";
  s.n = 4;
  s.tags = {"a", "b"};
  s.weights = {{"a", 1}, {"b", 2}};
  s.inner = {"label", 1};
  s.any = json{{"old", true}};
  // For `weights` the result is a merge: a keeps 1, b goes from 1 to 3 and c is added. In `inner`
  // only count is present, so label stays. `any` is replaced as a whole, and its comparison
  // ignores member order because nlohmann::json keeps its keys sorted.
  ASSERT_TRUE(base::json::ReadInto(
      R"({"tags":["c"],"weights":{"b":3,"c":4},"inner":{"count":2},"any":[1,{"b":1,"a":2}]})", s));
  EXPECT_EQ(s.name, "default");
  EXPECT_EQ(s.n, 4);
  EXPECT_EQ(s.tags, std::vector<std::string>{"c"});  // lists are replaced
  EXPECT_EQ(s.weights, (std::map<std::string, int>{{"a", 1}, {"b", 3}, {"c", 4}}));
  EXPECT_EQ(s.inner.label, "label");
  EXPECT_EQ(s.inner.count, 2);
  EXPECT_EQ(s.any, json::parse(R"([1,{"a":2,"b":1}])"));

  // null empties what can be empty and leaves everything else alone.
  ASSERT_TRUE(base::json::ReadInto(
      R"({"name":null,"n":null,"tags":null,"weights":null,"inner":null,"i32":null,"any":null})",
      s));
  EXPECT_EQ(s.name, "default");
  EXPECT_EQ(s.n, std::nullopt);
  EXPECT_TRUE(s.tags.empty());
  EXPECT_TRUE(s.weights.empty());
  // The record codec defines no ReadNull, so null leaves the nested record as it was and does not
  // reset it to defaults.
  EXPECT_EQ(s.inner.label, "label");
  EXPECT_TRUE(s.any.is_null());
}

TEST(JsonRead, RoundTripsWhatItWrites) {
  Sample s;
  s.name = "a&b";
  s.value = 0.1;
  s.n = -3;
  s.on = true;
  s.tags = {"t1", "t2"};
  s.weights = {{"w", 7}};
  s.inner = {"i", 9};
  s.i32 = -2147483647;
  s.u8 = 255;
  s.i64 = 1LL << 60;
  s.f32 = 1.5f;
  s.any = json{{"x", json::array({1, "y"})}};
  for (Style style : {Style::kCompact, Style::kIndented}) {
    auto text = base::json::Write(s, style);
    ASSERT_TRUE(text.has_value());
    auto back = base::json::Read<Sample>(*text);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    // Sample has no equality operator, so the copy is compared by writing it again; a value lost
    // or altered in reading would show up as a different text.
    EXPECT_EQ(base::json::Write(*back, style).value(), *text);
  }
}

TEST(JsonRead, TimesAsText) {
  auto t = base::json::Read<Timed>(R"({"at":"2024-03-05T14:07:09.25+01:00"})");
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  // 14:07:09 at +01:00 is 13:07:09 UTC, which is second 1709644029. Comparing Unix seconds checks
  // the instant, and the text comparison below checks that the offset and the fraction .25 are
  // kept.
  EXPECT_EQ(t->at.Unix(), base::Time::Unix(1709644029).Unix());
  EXPECT_EQ(base::json::Write(*t).value(), R"({"at":"2024-03-05T14:07:09.25+01:00"})");
  EXPECT_EQ(base::json::Write(Timed{}).value(), R"({"at":"0001-01-01T00:00:00Z"})");
  for (std::string_view bad : {R"({"at":"yesterday"})", R"({"at":5})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base::json::Read<Timed>(bad).has_value());
  }
}

TEST(JsonParse, RefusesWhatIsNotOneDocument) {
  struct Case {
    std::string doc;
    bool ok;
  };
  // Nests exactly kMaxDepth arrays, the deepest document accepted; one more pair of brackets makes
  // the first that is refused.
  std::string deep_ok =
      std::string(base::json::kMaxDepth, '[') + std::string(base::json::kMaxDepth, ']');
  std::string too_deep = "[" + deep_ok + "]";
  // Invalid UTF-8 in a string is an error when parsing, although the writer repairs it. Each row
  // runs through both parsers, which must agree on what they accept.
  for (const auto& [doc, ok] : std::array{
           Case{R"({"a":1})", true}, Case{" [1,2] \n", true}, Case{"", false}, Case{"{", false},
           Case{R"({"a":1} x)", false}, Case{"{'a':1}", false}, Case{"[1,]", false},
           Case{"\"\xff\"", false}, Case{deep_ok, true}, Case{too_deep, false}}) {
    // The nested documents are some 2000 characters long, so the trace shows only the first 20.
    SCOPED_TRACE(doc.substr(0, 20));
    auto v = base::json::Parse(doc);
    auto o = base::json::ParseOrdered(doc);
    EXPECT_EQ(v.has_value(), ok);
    EXPECT_EQ(o.has_value(), ok);
    if (!v) {
      EXPECT_TRUE(v.error().Is(base::ErrorKind::kInvalid));
      EXPECT_EQ(v.error().Text().rfind("json: ", 0), 0u) << v.error().Text();
    }
  }
  // These fail at different stages: [] is valid JSON but not an object, and the other text does
  // not parse at all.
  EXPECT_FALSE(base::json::Read<Sample>("[]").has_value());
  EXPECT_FALSE(base::json::Read<Sample>("not json").has_value());
}

TEST(JsonRead, FromParsedValues) {
  Sample s;
  // Uses the overload for parsed values, which converts a sorted nlohmann::json to an OrderedValue
  // first; names still match without regard to letter case.
  ASSERT_TRUE(base::json::ReadInto(json::parse(R"({"Name":"x","n":2})"), s));
  EXPECT_EQ(s.name, "x");
  EXPECT_EQ(s.n, 2);
  std::map<std::string, std::string> props;
  // The 1 cannot be read into a string. The map codec inserts an entry only after its value was
  // read, so props is still empty for the next call.
  EXPECT_FALSE(base::json::ReadInto(json::parse(R"({"a":1})"), props).has_value());
  ASSERT_TRUE(base::json::ReadInto(base::json::ParseOrdered(R"({"a":"1"})").value(), props));
  EXPECT_EQ(props.at("a"), "1");
}

}  // namespace
