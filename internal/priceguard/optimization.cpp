/*
 * Maps the reason text of an optimised period to a span context by exact, case-sensitive
 * comparison, one test per reason.
 */
#include "internal/priceguard/optimization.h"

namespace loadwarden::priceguard {

schedule::SpanContext SpanContext(const OptimizationReason& reason) {
  if (reason == OptimizationReasonLowPrice) return schedule::SpanContextLowPrice;
  if (reason == OptimizationReasonHighPrice) return schedule::SpanContextHighPrice;
  if (reason == OptimizationReasonDeparture) return schedule::SpanContextDeparture;
  // Without prices the period is the fallback one.
  if (reason == OptimizationReasonMissingPriceData) return schedule::SpanContextFallback;
  return {};
}

}  // namespace loadwarden::priceguard
