#pragma once
// The price guard's optimised periods: for one device category, hour by hour, whether its devices
// are to run and why. The price guard makes one schedule per category from the day's prices; a
// charger heading for a departure gets its own copy, changed by DepartureSchedule::apply.
//
//   OptimizedPeriod p{.From = from, .To = to, .Category = "water_heating",
//                     .Mode = OptimizationModeOptimized, .Active = true,
//                     .Reason = OptimizationReasonLowPrice};
//   schedule::SpanContext context = SpanContext(p.Reason);   // "low_price"
//
// Plain values: a copy of a schedule shares nothing with the original. Thread-compatible.
#include <cstdint>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "internal/devicemanager/components.h"
#include "internal/schedule/model.h"

namespace loadwarden::priceguard {

// Whether a period's activity follows the price.
using OptimizationMode = std::string;
inline const OptimizationMode OptimizationModeOptimized = "optimized";
inline const OptimizationMode OptimizationModeUnoptimized = "unoptimized";  // the fallback period

// Why a period is active or not.
using OptimizationReason = std::string;
inline const OptimizationReason OptimizationReasonLowPrice = "low_price";
inline const OptimizationReason OptimizationReasonHighPrice = "high_price";
inline const OptimizationReason OptimizationReasonDeparture = "departure";
inline const OptimizationReason OptimizationReasonMissingPriceData = "missing_price_data";

// The context of the spans made for a period of this reason; empty for a text the guard does not
// produce.
schedule::SpanContext SpanContext(const OptimizationReason& reason);

struct OptimizedPeriod {
  base::Time From = {};
  base::Time To = {};
  devicemanager::DeviceCategory Category = {};
  std::int64_t Percentile = 0;  // the price's percentile within its day
  std::int64_t Price = 0;       // the period's total price, in the price schedule's scale
  OptimizationMode Mode = {};
  bool Active = false;  // run (scaled up) in this period; otherwise stay off (scaled down)
  OptimizationReason Reason = {};
  base::Time ContextTime = {};  // the departure time for reason "departure"; zero otherwise

  friend bool operator==(const OptimizedPeriod&, const OptimizedPeriod&) = default;
};

using OptimizationSchedule = std::vector<OptimizedPeriod>;

}  // namespace loadwarden::priceguard

template <>
struct base::json::Fields<loadwarden::priceguard::OptimizedPeriod> {
  using R = loadwarden::priceguard::OptimizedPeriod;
  static constexpr auto value = std::tuple{
      Field("from", &R::From),
      Field("to", &R::To),
      Field("category", &R::Category),
      Field("percentile", &R::Percentile),
      Field("price", &R::Price),
      Field("mode", &R::Mode),
      Field("active", &R::Active),
      Field("reason", &R::Reason),
      Field("context_time", &R::ContextTime),
  };
};
