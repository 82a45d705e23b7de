#include "ampwise/price/money.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace ampwise::price {
namespace {

constexpr Money kMax = std::numeric_limits<Money>::max();
constexpr Money kMin = std::numeric_limits<Money>::min();

TEST(ConvertScale, RoundsHalfAwayFromZeroAndNeverFails) {
  struct Case {
    Money price;
    std::int64_t from, to;
    Money want;
  };
  for (auto c : std::array{
           Case{45, 100, 1000, 450}, Case{5, 1000, 100, 1}, Case{-5, 1000, 100, -1},
           Case{4, 1000, 100, 0}, Case{45, 0, 100, 0},  // no source scale: nothing to divide by
           Case{45, 0, 0, 0},           // a schedule and its rules both without scale
           Case{kMax, 100, 100, kMax},  // the same scale keeps digits a double would lose
           Case{kMax, 1, 1000, 0},      // beyond 64 bits
           Case{kMin, 1, 1000, 0},
           Case{kMax, -1, 1, kMin},  // -(2^63 - 1) is -2^63 as a double, which still fits
       }) {
    SCOPED_TRACE(::testing::Message() << c.price << " " << c.from << "->" << c.to);
    EXPECT_EQ(ConvertScale(c.price, c.from, c.to), c.want);
  }
}

TEST(AddSaturating, HoldsAtTheBounds) {
  EXPECT_EQ(AddSaturating(2, 3), 5);
  EXPECT_EQ(AddSaturating(kMax, 1), kMax);
  EXPECT_EQ(AddSaturating(kMin, -1), kMin);
  EXPECT_EQ(AddSaturating(kMax, kMin), -1);
}

}  // namespace
}  // namespace ampwise::price
