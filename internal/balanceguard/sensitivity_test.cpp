/*
 * Checks that names are matched by exact letter case, that a refused text still gives a usable
 * share, and that the JSON form is the bare text.
 */
#include "internal/balanceguard/sensitivity.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace loadwarden::balanceguard {
namespace {

TEST(Sensitivity, ValidatesKnownNamesAndGivesTheirShare) {
  struct Case {
    std::string_view text;
    bool valid;
    double value;
  };
  // The refused rows all expect 0.9, the same share as "balanced".
  for (auto c : std::array{Case{"conservative", true, 0.8}, Case{"balanced", true, 0.9},
                           Case{"aggressive", true, 0.95}, Case{"Balanced", false, 0.9},
                           Case{"AGGRESSIVE", false, 0.9}, Case{"", false, 0.9},
                           Case{"reckless", false, 0.9}}) {
    SCOPED_TRACE(c.text);
    Sensitivity s{std::string(c.text)};
    auto r = s.Validate();
    EXPECT_EQ(r.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(r.error().Text(), "config: invalid sensitivity value " + std::string(c.text));
    }
    EXPECT_DOUBLE_EQ(s.Value(), c.value);
  }
}

TEST(Sensitivity, TravelsAsItsText) {
  // Writing does not validate: "Balanced" is refused as a setting, yet is written unchanged.
  EXPECT_EQ(base::json::Write(Sensitivity("Balanced")), R"("Balanced")");
  auto read = base::json::Read<Sensitivity>(R"("aggressive")");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Text(), "aggressive");
  // A JSON number is a read error and is not turned into text.
  EXPECT_FALSE(base::json::Read<Sensitivity>("3"));
}

}  // namespace
}  // namespace loadwarden::balanceguard
