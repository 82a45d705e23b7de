#include "ampwise/price/tariff.h"

#include <gtest/gtest.h>

namespace ampwise::price {
namespace {

TEST(EnergyTariff, WritesEveryKeyAndReadsItBack) {
  EnergyTariff open{.ValidFrom = base::Time::Date(2024, 1, 1, 0, 0, 0, 0, base::Zone::UTC()),
                    .ValidTo = std::nullopt,
                    .Rules = {{.HourFrom = 6,
                               .HourTo = 22,
                               .Days = {1, 2},
                               .Months = {},
                               .HolidaysMode = HolidaysModeExclude,
                               .Price = 45,
                               .Scale = 100}}};
  auto text = base::json::Write(open);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"valid_from":"2024-01-01T00:00:00Z","valid_to":null,"rules":[{"hour_from":6,)"
            R"("hour_to":22,"days":[1,2],"months":[],"holidays_mode":1,"price":45,"scale":100}]})");
  auto back = base::json::Read<EnergyTariff>(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, open);

  EnergyTariff closed = open;
  closed.ValidTo = base::Time::Date(2025, 1, 1, 0, 0, 0, 0, base::Zone::UTC());
  auto closedBack = base::json::Read<EnergyTariff>(*base::json::Write(closed));
  ASSERT_TRUE(closedBack);
  EXPECT_EQ(closedBack->ValidTo, closed.ValidTo);
}

TEST(EnergyTariff, KeepsAnUnknownHolidaysModeAsStored) {
  auto rule = base::json::Read<EnergyTariffRule>(R"({"holidays_mode": 7})");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->HolidaysMode, 7);
}

}  // namespace
}  // namespace ampwise::price

namespace ampwise::price {
namespace {

TEST(EnergyTariff, ALaterDocumentReplacesATariffWhole) {
  std::optional<EnergyTariff> held;
  ASSERT_TRUE(base::json::ReadInto(
      R"({"valid_from": "2024-01-01T00:00:00Z", "valid_to": "2025-01-01T00:00:00Z",
          "rules": [{"price": 1}]})",
      held));
  ASSERT_TRUE(base::json::ReadInto(R"({"valid_from": "2024-06-01T00:00:00Z"})", held));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->ValidFrom, base::Time::Date(2024, 6, 1, 0, 0, 0, 0, base::Zone::UTC()));
  EXPECT_FALSE(held->ValidTo) << "no bound of the earlier tariff survives";
  EXPECT_TRUE(held->Rules.empty());
  ASSERT_TRUE(base::json::ReadInto("null", held));
  EXPECT_FALSE(held);
}

}  // namespace
}  // namespace ampwise::price
