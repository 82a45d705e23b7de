#include "ampwise/price/money.h"

#include <cmath>
#include <limits>

namespace ampwise::price {

std::optional<std::int64_t> RoundToInt64(double v) {
  const double r = std::round(v);
  // 2^63 is exactly representable; every double below it and at or above -2^63 converts.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(r) || r < -kLimit || r >= kLimit) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

Money AddSaturating(Money a, Money b) {
  Money sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<Money>::max() : std::numeric_limits<Money>::min();
}

Money ConvertScale(Money price, std::int64_t from, std::int64_t to) {
  if (from == 0) return 0;
  if (from == to) return price;  // also above 2^53, where a double would lose digits
  const double factor = static_cast<double>(to) / static_cast<double>(from);
  return RoundToInt64(factor * static_cast<double>(price)).value_or(0);
}

}  // namespace ampwise::price
