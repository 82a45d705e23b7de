#pragma once
// Money arithmetic of the price model: amounts are signed 64-bit counts of 1/scale of a currency
// unit, and every rounding goes half away from zero.
//
//   Money fee = price::ConvertScale(45, 100, 1000);          // 450
//   Money sum = price::AddSaturating(spot, fee);             // never wraps
//
// Amounts come from the cloud and the configuration, so nothing here may overflow or hit an
// undefined conversion whatever the input. Pure functions; safe from any thread.
#include <cstdint>
#include <optional>

namespace ampwise::price {

using Money = std::int64_t;

// The 64-bit integer nearest to `v`, halves away from zero; none when `v` is not finite or the
// result does not fit.
std::optional<std::int64_t> RoundToInt64(double v);

// a + b, held at the 64-bit bounds instead of wrapping.
Money AddSaturating(Money a, Money b);

// `price` counted in 1/`from` units brought to 1/`to` units: (to ÷ from) × price with the
// division first, rounded half away from zero. A source scale of 0, or a result that is not finite
// or does not fit, gives 0; otherwise the same scale keeps the price exactly.
Money ConvertScale(Money price, std::int64_t from, std::int64_t to);

}  // namespace ampwise::price
