/*
 * Pins down the line protocol text that points and batches produce and the input they refuse. The
 * point tests run tables of cases through NewPoint, with SCOPED_TRACE telling which case failed.
 * Accepted points are compared with the whole expected line, so escaping, key order, number format
 * and time stamp are fixed character by character; refused ones must give a kInvalid error. The
 * last test joins points through a batch and checks its settings.
 */
#include "internal/timeseries/point.h"

#include <gtest/gtest.h>

#include <limits>

namespace loadwarden::timeseries {
namespace {

using base::Time;

TEST(Point, EscapesEveryPartAsTheLineProtocolRequires) {
  struct Case {
    std::string name;
    std::string measurement;
    Tags tags;
    Fields fields;
    std::string line;
  };
  // Spaces and commas are escaped in every name, but = only in tag keys, tag values and field
  // keys: the measurement m x,y=z keeps its =. A backslash inside a tag value stays single, while
  // in a string field it is doubled and a quote gets one before it. Integers end in i, and keys
  // come out sorted because Tags and Fields are ordered maps.
  const Case cases[] = {
      {"plain", "energy_status", {}, {{"power", 1500.0}}, "energy_status power=1500"},
      {"kinds and sorted keys",
       "m",
       {{"source", "max_guard"}, {"device_id", "7"}},
       {{"text", std::string("up")},
        {"current", std::int64_t{-16}},
        {"on", true},
        {"off", false},
        {"ratio", 0.25}},
       "m,device_id=7,source=max_guard current=-16i,off=false,on=true,ratio=0.25,text=\"up\""},
      {"measurement", "m x,y=z", {}, {{"f", 1.0}}, "m\\ x\\,y=z f=1"},
      {"tag key and value",
       "m",
       {{"k ,=", "v ,=\\x"}},
       {{"f", 1.0}},
       "m,k\\ \\,\\==v\\ \\,\\=\\x f=1"},
      {"field key", "m", {}, {{"f ,=", 1.0}}, "m f\\ \\,\\==1"},
      {"string field",
       "m",
       {},
       {{"s", std::string("a \"q\" \\ ,= end\\")}},
       "m s=\"a \\\"q\\\" \\\\ ,= end\\\\\""},
      {"empty tag value left out", "m", {{"a", ""}, {"b", "1"}}, {{"f", 1.0}}, "m,b=1 f=1"},
      {"unicode", "måler", {{"rom", "stue😀"}}, {{"f", 2.5}}, "måler,rom=stue😀 f=2.5"},
      {"extreme floats",
       "m",
       {},
       {{"a", 1.7976931348623157e308}, {"b", -1e-300}},
       "m a=1.7976931348623157e+308,b=-1e-300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewPoint(c.measurement, c.tags, c.fields);
    // An ASSERT leaves the whole test, so p is not dereferenced when it holds an error, but later
    // cases do not run either.
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->Line("s"), c.line);
  }
}

TEST(Point, RefusesWhatWouldBreakOrInjectALine) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::string measurement;
    Tags tags;
    Fields fields;
  };
  const Case cases[] = {
      {"no fields", "m", {{"t", "1"}}, {}},
      {"empty measurement", "", {}, {{"f", 1.0}}},
      {"newline in measurement", "m\nx f=1", {}, {{"f", 1.0}}},
      {"newline in tag key", "m", {{"t\n", "v"}}, {{"f", 1.0}}},
      {"newline in tag value", "m", {{"t", "v\nevil f=1"}}, {{"f", 1.0}}},
      {"newline in field key", "m", {}, {{"f\n", 1.0}}},
      {"newline in string field", "m", {}, {{"f", std::string("a\nb f=1")}}},
      {"NaN", "m", {}, {{"f", nan}}},
      {"infinity", "m", {}, {{"f", -inf}}},
      {"empty tag key", "m", {{"", "v"}}, {{"f", 1.0}}},
      {"empty field key", "m", {}, {{"", 1.0}}},
      {"measurement ending in a backslash", "m\\", {}, {{"f", 1.0}}},
      {"tag value ending in a backslash", "m", {{"t", "v\\"}}, {{"f", 1.0}}},
      {"tag key ending in a backslash", "m", {{"t\\", "v"}}, {{"f", 1.0}}},
      {"field key ending in a backslash", "m", {}, {{"f\\", 1.0}}},
      {"measurement read as a comment", "#m", {}, {{"f", 1.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewPoint(c.measurement, c.tags, c.fields);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(base::ErrorKind::kInvalid)) << p.error().Text();
    // The error must stay on one line too, even when the refused text holds a newline.
    EXPECT_EQ(p.error().Text().find('\n'), std::string::npos) << p.error().Text();
  }
}

TEST(Point, CountsItsTimeInThePrecision) {
  // 1.5 s before the epoch and 100.75 s after it: units round down, also before the epoch.
  struct Case {
    std::string precision;
    Time time;
    std::string stamp;
  };
  // Truncation would fail the cases before the epoch: -2 s plus half a second is -1.5 s, which
  // must give -2 and not -1, and one second before the epoch is minute -1, not 0. Likewise the
  // lowest time, -9223372036854.775808 ms, rounds down to -9223372036855.
  const Case cases[] = {
      {"s", Time::Unix(100, 750'000'000), "100"},
      {"ms", Time::Unix(100, 750'000'000), "100750"},
      {"u", Time::Unix(100, 750'000'000), "100750000"},
      {"ns", Time::Unix(100, 750'000'000), "100750000000"},
      {"", Time::Unix(100, 750'000'000), "100750000000"},
      {"m", Time::Unix(7199), "119"},
      {"h", Time::Unix(7199), "1"},
      {"s", Time::Unix(-2, 500'000'000), "-2"},
      {"m", Time::Unix(-1), "-1"},
      // The ends of the server's range: sec * 10^9 alone would overflow at the first.
      {"ns", Time::Unix(0, std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"ms", Time::Unix(0, std::numeric_limits<std::int64_t>::min()), "-9223372036855"},
      {"u", Time::Unix(0, std::numeric_limits<std::int64_t>::min()), "-9223372036854776"},
      {"ns", Time::Unix(0, std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.precision + " " + c.stamp);
    auto p = NewPoint("m", {}, {{"f", 1.0}}, c.time);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Line(c.precision), "m f=1 " + c.stamp);
  }
  auto server_time = NewPoint("m", {}, {{"f", 1.0}});
  ASSERT_TRUE(server_time);
  EXPECT_EQ(server_time->Line("s"), "m f=1");

  // The range is that of nanoseconds in an int64, about 9223372036.85 s either way, so 9223372037
  // s is just outside. NewPoint refuses it before a precision is known, even though a count of
  // seconds would fit.
  for (Time outside : {Time::Unix(9'223'372'037), Time::Unix(-9'223'372'037, -1),
                       Time::Unix(std::numeric_limits<std::int64_t>::max())}) {
    auto p = NewPoint("m", {}, {{"f", 1.0}}, outside);
    ASSERT_FALSE(p) << outside.FormatRFC3339Nano();
    EXPECT_TRUE(p.error().Is(base::ErrorKind::kInvalid)) << p.error().Text();
  }
}

TEST(BatchPoints, WritesItsPointsInOrderAndChecksItsSettings) {
  auto batch = NewBatchPoints({.precision = "s", .database = "loadwarden"});
  ASSERT_TRUE(batch);
  for (int i : {3, 1, 2}) {
    auto p = NewPoint("m", {}, {{"i", std::int64_t{i}}}, Time::Unix(i));
    ASSERT_TRUE(p);
    batch->AddPoint(*p);
  }
  // The points keep the order 3, 1, 2 in which they were added, not that of their times, and no
  // newline follows the last.
  EXPECT_EQ(batch->Lines(), "m i=3i 3\nm i=1i 1\nm i=2i 2");

  EXPECT_FALSE(NewBatchPoints({.precision = "sec", .database = "loadwarden"}));
  EXPECT_FALSE(NewBatchPoints({.precision = "s"}));
}

}  // namespace
}  // namespace loadwarden::timeseries
