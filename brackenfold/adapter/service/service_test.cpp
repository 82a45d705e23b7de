/*
 * Checks that the typed texts keep their content and order as plain strings and in JSON, and that
 * the default strategy works at half an hour. Charger exists only here, to put two kinds of text
 * into one JSON object.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "brackenfold/adapter/service/chargepoint.h"
#include "brackenfold/adapter/service/numericmeter.h"

namespace brackenfold::adapter::service {
namespace {

TEST(NumericMeter, StringsKeepTextsAndOrder) {
  EXPECT_TRUE(numericmeter::Strings({}).empty());
  numericmeter::Values values{numericmeter::Value("e_import"), numericmeter::Value("p_import"),
                              numericmeter::Value("e_import")};
  EXPECT_EQ(numericmeter::Strings(values),
            (std::vector<std::string>{"e_import", "p_import", "e_import"}));
}

struct Charger {
  chargepoint::PhaseMode mode;
  chargepoint::GridType grid;
};

}  // namespace
}  // namespace brackenfold::adapter::service

// A specialization must be declared in a namespace that encloses its template, so the test's
// namespaces are closed here and reopened below.
template <>
struct base::json::Fields<brackenfold::adapter::service::Charger> {
  using C = brackenfold::adapter::service::Charger;
  static constexpr auto value =
      std::tuple{Field("mode", &C::mode), Field("grid", &C::grid, kOmitEmpty)};
};

namespace brackenfold::adapter::service {
namespace {

TEST(ChargePoint, TextsTravelAsPlainStrings) {
  auto text = base::json::Write(Charger{chargepoint::PhaseMode("NL1L2L3"), {}});
  ASSERT_TRUE(text);
  // The grid is empty and marked kOmitEmpty, so its member is left out altogether.
  EXPECT_EQ(*text, R"({"mode":"NL1L2L3"})");
  auto back = base::json::Read<Charger>(R"({"mode":"L1","grid":"IT"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->mode, chargepoint::PhaseMode("L1"));
  EXPECT_EQ(back->grid.String(), "IT");
  // The texts are read by the string codec, which refuses a number.
  EXPECT_FALSE(base::json::Read<Charger>(R"({"mode":3})"));
}

TEST(ChargePoint, DefaultStrategyReportsChangesAndAfterHalfAnHour) {
  using namespace std::chrono_literals;
  const base::FakeClock clock(base::Time::Unix(1'700'000'000));
  const auto strategy = chargepoint::DefaultReportingStrategy(clock);
  const auto now = clock.Now().Sys();
  EXPECT_TRUE(strategy(true, now));
  // 29 and 31 minutes lie on either side of the 30-minute limit.
  EXPECT_FALSE(strategy(false, now - 29min));
  EXPECT_TRUE(strategy(false, now - 31min));
}

}  // namespace
}  // namespace brackenfold::adapter::service
