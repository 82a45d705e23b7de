/*
 * Checks the validators, the number format and the list helpers mostly through tables, where a row
 * pairs an input with the exact text expected. The refusal texts are compared whole, so changing a
 * word or a number's format in them fails here. The wrapper made by Validate is tested by
 * recording which callbacks ran, since its contract is about order as well as result.
 */
#include "brackenfold/config/validate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace brackenfold::config {
namespace {

// Maps acceptance to an empty string, so one comparison covers both outcomes.
std::string Refusal(const Validator<double>& v, double x) {
  auto r = v(x);
  return r ? "" : r.error().Text();
}

TEST(Validators, AcceptOrRefuseWithTheirTexts) {
  struct Case {
    Validator<double> validator;
    double value;
    std::string refusal;  // empty: accepted
  };
  // Both bounds of Between are tested as accepted values, while Greater and Lesser refuse their
  // own bound. The row with min 5 and max 1 pins the order of the checks: 0 is below 5, so the
  // minimum is what gets reported.
  const Case cases[] = {
      {Between(0.01, 0.5), 0.01, ""},
      {Between(0.01, 0.5), 0.5, ""},
      {Between(0.01, 0.5), 0.25, ""},
      {Between(0.01, 0.5), 0.009,
       "config: provided value 0.009 is lesser than the minimum allowed value: 0.01"},
      {Between(0.01, 0.5), 0.6,
       "config: provided value 0.6 is greater than the maximum allowed value: 0.5"},
      {Between(5.0, 1.0), 0.0,
       "config: provided value 0 is lesser than the minimum allowed value: 5"},
      {Greater(0.0), 0.0,
       "config: provided value 0 must be greater than the minimum allowed value: 0"},
      {Greater(0.0), -1.5,
       "config: provided value -1.5 must be greater than the minimum allowed value: 0"},
      {Greater(0.0), 1e-300, ""},
      {Lesser(100.0), 100.0,
       "config: provided value 100 must be lesser than than the maximum allowed value: 100"},
      {Lesser(100.0), 99.99, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Refusal(c.validator, c.value), c.refusal);
  }

  // The type is given explicitly because plain literals would deduce int. Integers take the fmt
  // branch of FormatValue, not the floating-point one.
  auto r = Between<std::int64_t>(1, 24)(25);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "config: provided value 25 is greater than the maximum allowed value: 24");
  // The lowest 64-bit value is written as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal, even with a minus in front.
  r = Greater<std::int64_t>(0)(-9223372036854775807 - 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "config: provided value -9223372036854775808 must be greater than the minimum allowed "
            "value: 0");
}

TEST(Validators, WriteNumbersInTheirShortestForm) {
  struct Case {
    double v;
    const char* text;
  };
  // Neighbouring rows sit on each side of the two switches of form: 0.0001 stays fixed and 0.00001
  // becomes 1e-05; 999999 stays fixed and 1e6 becomes 1e+06. Negative zero keeps its sign.
  for (auto [v, text] :
       {Case{0, "0"}, Case{-0.0, "-0"}, Case{1, "1"}, Case{0.1, "0.1"}, Case{0.0001, "0.0001"},
        Case{0.00001, "1e-05"}, Case{0.000015, "1.5e-05"}, Case{123456.5, "123456.5"},
        Case{999999, "999999"}, Case{1e6, "1e+06"}, Case{1.5e6, "1.5e+06"},
        Case{1.2345678e7, "1.2345678e+07"}, Case{1e21, "1e+21"}, Case{1e-300, "1e-300"},
        Case{0.3, "0.3"}, Case{-2.5, "-2.5"}, Case{std::numeric_limits<double>::infinity(), "+Inf"},
        Case{-std::numeric_limits<double>::infinity(), "-Inf"}, Case{std::nan(""), "NaN"}}) {
    EXPECT_EQ(FormatValue(v), text);
  }
  // Goes through the float overload; the same value converted to double first would show extra
  // digits.
  EXPECT_EQ(FormatValue(0.1f), "0.1");
  EXPECT_EQ(FormatValue(std::int64_t{-42}), "-42");
}

TEST(Validate, RunsValidatorsInOrderBeforeTheSetter) {
  std::vector<std::string> calls;
  // The returned validator outlives this call, so it copies name and ok and refers only to calls,
  // which lives as long as the test.
  auto check = [&](std::string name, bool ok) -> Validator<std::int64_t> {
    return [&calls, name, ok](const std::int64_t&) -> base::Result<void> {
      calls.push_back(name);
      if (!ok) return base::Fail("refused by {}", name);
      return {};
    };
  };
  std::optional<std::int64_t> stored;
  Setter<std::int64_t> setter = [&](const std::int64_t& v) -> base::Result<void> {
    calls.push_back("setter");
    if (v < 0) return base::Fail("store: negative");
    stored = v;
    return {};
  };

  auto refused = Validate<std::int64_t>(
      setter, {check("first", true), check("second", false), check("third", true)})(7);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "config: failed to validate setting: refused by second");
  // The list ends at the refusing validator: neither "third" nor "setter" was called, and stored
  // is still empty.
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(stored);

  calls.clear();
  EXPECT_TRUE(Validate<std::int64_t>(setter, {check("first", true), check("second", true)})(7));
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "setter"}));
  EXPECT_EQ(stored, 7);

  // With no validators, -1 goes straight to the setter, whose own error comes back without the
  // "failed to validate" prefix.
  auto plain = Validate<std::int64_t>(setter, {})(-1);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), "store: negative") << "the setter's result unchanged";
}

TEST(Validators, FreeTextIsShortAndPrintable) {
  const std::string tooLong = "config: name must be at most 256 bytes long, got 257 bytes";
  const std::string control = "config: name must not contain a control character";
  struct Case {
    std::string value, refusal;  // refusal empty: accepted
  };
  // The accepted letters probe the C1 check. U+00C5 is C3 85, whose second byte is in the C1 range
  // but follows a different lead byte; U+00A0 is C2 A0, just past the last C1 character. The
  // lengths 256 and 257 sit on each side of the limit.
  for (const auto& c : {
           Case{"", ""},
           Case{"Elvia AS \u00c5 \u00a0 \u20ac", ""},  // letters beyond ASCII and a no-break space
           Case{std::string(256, 'a'), ""}, Case{std::string(257, 'a'), tooLong},
           Case{"a\tb", control}, Case{"red\x1b[31m", control}, Case{"a\x7f", control},
           Case{"next\u0085line", control},  // C1, written C2 85
       }) {
    SCOPED_TRACE(c.value);
    auto r = FreeText("name")(c.value);
    EXPECT_EQ(r ? "" : r.error().Text(), c.refusal);
  }
}

TEST(Validate, DurationBounds) {
  using namespace std::chrono_literals;
  struct Case {
    base::Duration d;
    const char* notNegative;  // nullptr when accepted
    const char* positive;
  };
  // One nanosecond on each side of zero shows where the bounds lie. Zero is the row that separates
  // the two checks: NotNegative accepts it and PositiveRetention refuses it.
  for (const auto& [d, notNegative, positive] : {
           Case{-48h, "config: duration cannot be negative", "config: retention must be positive"},
           Case{-1ns, "config: duration cannot be negative", "config: retention must be positive"},
           Case{0s, nullptr, "config: retention must be positive"},
           Case{1ns, nullptr, nullptr},
       }) {
    SCOPED_TRACE(d.count());
    // Runs both checks on the same duration, each paired with its expected text; a null text means
    // the check must accept.
    for (const auto& [r, text] :
         {std::pair{NotNegative(d), notNegative}, std::pair{PositiveRetention(d), positive}}) {
      if (text == nullptr) {
        EXPECT_TRUE(r);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), text);
      }
    }
  }
}

TEST(Lists, ContainsAndDeduplicate) {
  EXPECT_FALSE(Contains(1, std::vector<int>{}));
  EXPECT_TRUE(Contains(3, std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(Contains(std::string("d"), std::vector<std::string>{"a", "b"}));

  auto unique = Deduplicate(std::vector<std::string>{"a", "b", "a"});
  // Deduplicate promises no order, so the result is sorted before it is compared.
  std::sort(unique.begin(), unique.end());
  EXPECT_EQ(unique, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Deduplicate(std::vector<int>{}).empty());
}

}  // namespace
}  // namespace brackenfold::config
