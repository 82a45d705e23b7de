/*
 * Pins down how durations turn into text and back, and how a record carries them in JSON. Tables
 * of cases drive the writer and the reader separately, then a round trip feeds the writer's output
 * to the reader. Further cases fix the exact wording of errors and the handling of a record with
 * one plain member and one that is left out when zero. The tests share only constants and that
 * record type, so they can run in any order.
 */
#include "base/duration/duration.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/json.h"

namespace {

struct Timing {
  base::Duration every{};
  base::Duration wait{};
};

}  // namespace

// Has to stand before the first json::Read or json::Write of Timing, which would otherwise be
// instantiated without this member list.
template <>
struct base::json::Fields<Timing> {
  // The two members differ on purpose: a zero in the first is still written, while a zero in the
  // second drops its key.
  static constexpr auto value =
      std::tuple{Field("every", &Timing::every), Field("wait", &Timing::wait, kOmitEmpty)};
};

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr Duration kMax = Duration::max();
// Its magnitude is one nanosecond more than that of kMax, so negating it overflows; the tables
// check both ends for that reason.
constexpr Duration kMin = Duration::min();

TEST(DurationText, Writes) {
  struct Case {
    Duration d;
    std::string_view want;
  };
  // The cases sit on both sides of each change of unit: 999'999'999ns is still 999.999999ms, and
  // one nanosecond more would be 1s. Once minutes or hours appear, the smaller units stay even
  // when zero, as in 1h0m0s.
  for (auto [d, want] : {
           Case{0ns, "0s"},
           Case{1ns, "1ns"},
           Case{999ns, "999ns"},
           Case{1us, "1\u00b5s"},
           Case{1500ns, "1.5\u00b5s"},
           Case{250us, "250\u00b5s"},
           Case{1'000'001ns, "1.000001ms"},
           Case{1500us, "1.5ms"},
           Case{500ms, "500ms"},
           Case{999'999'999ns, "999.999999ms"},
           Case{1s, "1s"},
           Case{2500ms, "2.5s"},
           Case{1'000'000'001ns, "1.000000001s"},
           Case{45s, "45s"},
           Case{90s, "1m30s"},
           Case{60min, "1h0m0s"},
           Case{90min, "1h30m0s"},
           Case{26h + 3min + 500ms, "26h3m0.5s"},
           Case{-1min, "-1m0s"},
           Case{-1500us, "-1.5ms"},
           Case{kMax, "2562047h47m16.854775807s"},
           Case{kMin, "-2562047h47m16.854775808s"},
       }) {
    EXPECT_EQ(FormatDuration(d), want) << d.count();
  }
}

TEST(DurationText, Reads) {
  struct Case {
    std::string_view in;
    std::optional<Duration> want;  // nullopt: refused
  };
  // The long fraction of an hour falls just short of 1200 s, so cutting it gives
  // 1'199'999'999'999ns where rounding would give 20 minutes. The limits are tried as one number
  // and as a sum: in 2562047h47m16.854775808s every part fits, but the total is one nanosecond too
  // large.
  for (auto [in, want] : {
           Case{"0", 0ns},
           Case{"+0", 0ns},
           Case{"-0", 0ns},
           Case{"0s", 0ns},
           Case{"300ms", 300ms},
           Case{"1.5h", 90min},
           Case{"2h45m", 2h + 45min},
           Case{"90m", 90min},
           Case{"1h0m0s", 1h},
           Case{"-1m", -1min},
           Case{"+5s", 5s},
           Case{"1ns", 1ns},
           Case{"1us", 1us},
           Case{"1\u00b5s", 1us},  // micro sign
           Case{"1\u03bcs", 1us},  // Greek mu
           Case{"2.5s", 2500ms},
           Case{".5s", 500ms},
           Case{"1.s", 1s},
           Case{"1m30s500ms", 90s + 500ms},
           Case{"1h1h", 2h},
           Case{"1.0000000009s", 1s},  // beyond nanoseconds: dropped, not rounded
           Case{"0.333333333333333333333333h", 1'199'999'999'999ns},
           Case{"9223372036854775807ns", kMax},
           Case{"-9223372036854775808ns", kMin},
           Case{"2562047h47m16.854775807s", kMax},
           Case{"-2562047h47m16.854775808s", kMin},
           Case{"", std::nullopt},
           Case{"+", std::nullopt},
           Case{"-", std::nullopt},
           Case{"1", std::nullopt},
           Case{"90", std::nullopt},
           Case{"00", std::nullopt},
           Case{"1d", std::nullopt},
           Case{"1 h", std::nullopt},
           Case{"h", std::nullopt},
           Case{".s", std::nullopt},
           Case{".", std::nullopt},
           Case{"1h-1m", std::nullopt},
           Case{"5m5", std::nullopt},
           Case{"1e3s", std::nullopt},
           Case{"--1s", std::nullopt},
           Case{"1S", std::nullopt},
           Case{" 1s", std::nullopt},
           Case{"9223372036854775808ns", std::nullopt},
           Case{"-9223372036854775809ns", std::nullopt},
           Case{"2562048h", std::nullopt},
           Case{"2562047h47m16.854775808s", std::nullopt},
           Case{"99999999999999999999ns", std::nullopt},
           Case{"5000000h5000000h", std::nullopt},
       }) {
    SCOPED_TRACE(in);
    auto d = ParseDuration(in);
    // Stops the test on a mismatch, because the branches below take the value or the error
    // according to what was expected.
    ASSERT_EQ(d.has_value(), want.has_value()) << (d ? FormatDuration(*d) : d.error().Text());
    if (want) {
      EXPECT_EQ(*d, *want);
    } else {
      EXPECT_TRUE(d.error().Is(ErrorKind::kInvalid));
    }
  }
}

// Only this direction gives back what went in: 90m is read too, but would be written as 1h30m0s.
TEST(DurationText, WrittenTextReadsBack) {
  for (Duration d :
       std::initializer_list<Duration>{0ns, 1ns, 1500ns, 1ms, 999'999'999ns, 1s, 2500ms, 90s, 1h,
                                       26h + 3min + 500ms, -90min, kMax, kMin}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(d);
    EXPECT_EQ(*back, d);
  }
}

TEST(DurationText, ErrorsQuoteTheText) {
  struct Case {
    std::string_view in, error;
  };
  // The unit takes in everything after the number, so the newline is reported as part of it,
  // escaped as \x0a.
  for (auto [in, error] : {
           Case{"", R"(invalid duration "")"},
           Case{"90", R"(missing unit in duration "90")"},
           Case{"1d", R"(unknown unit "d" in duration "1d")"},
           Case{"1s\n", R"(unknown unit "s\x0a" in duration "1s\x0a")"},
           Case{"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
       }) {
    EXPECT_EQ(ParseDuration(in).error().Text(), error);
  }
  // A long text is quoted by its first 256 bytes, each as the short ones are.
  const std::string huge = "\n" + std::string(4u << 20, 'x');
  // The newline counts as one of the 256 bytes although its escape takes four characters, which
  // leaves 255 of the x; the total is 4 * 1048576 + 1 = 4194305.
  EXPECT_EQ(ParseDuration(huge).error().Text(),
            "invalid duration \"\\x0a" + std::string(255, 'x') + "\"... (4194305 bytes)");
}

TEST(DurationJson, RecordMembersAreDurationText) {
  auto t = json::Read<Timing>(R"({"every":"1m30s","wait":"500ms"})");
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->every, 90s);
  EXPECT_EQ(t->wait, 500ms);
  EXPECT_EQ(json::Write(*t).value(), R"({"every":"1m30s","wait":"500ms"})");
  // Zero is written as 0s, and is empty where a member omits its empty value.
  EXPECT_EQ(json::Write(Timing{}).value(), R"({"every":"0s"})");
  // One bad value of each sort: a text without a unit, a bare JSON number, and an unknown unit in
  // the member that may be left out.
  for (std::string_view bad : {R"({"every":"5"})", R"({"every":90})", R"({"wait":"1d"})"}) {
    SCOPED_TRACE(bad);
    auto r = json::Read<Timing>(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrorKind::kInvalid));
  }
}

}  // namespace
}  // namespace base
