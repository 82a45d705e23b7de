#include <algorithm>
#include <chrono>

#include "ampwise/price/schedule.h"

namespace ampwise::price {
namespace {

void Recalculate(Price& p) {
  p.Value = AddSaturating(AddSaturating(p.SpotPrice, p.OperatorFee), p.VAT);
}

void ApplyOperatorFee(Price& p, Money fee) {
  p.OperatorFee = fee;
  Recalculate(p);
}

void ApplyVATRate(Price& p, double rate) {
  const Money base = AddSaturating(p.SpotPrice, p.OperatorFee);
  p.VAT = RoundToInt64(static_cast<double>(base) * (rate / 100)).value_or(0);
  Recalculate(p);
}

}  // namespace

Schedule Normalize(Schedule s) {
  // Stable, so that normalising again keeps even periods with the same start in place.
  std::stable_sort(s.Prices.begin(), s.Prices.end(),
                   [](const Price& a, const Price& b) { return a.From < b.From; });

  UnifyScale(s.EnergyTariffs, s.Scale);
  UnifyScale(s.CapacityTariffs, s.Scale);

  if (!s.Timezone) s.Timezone = base::Zone::UTC();
  const base::Zone& zone = *s.Timezone;
  for (Price& p : s.Prices) {
    p.From = p.From.In(zone);
    p.To = p.To.In(zone);
  }
  for (base::Time& h : s.Holidays) h = h.In(zone);

  // A received fee is always replaced: the tariffs are what the household pays.
  for (Price& p : s.Prices) {
    ApplyOperatorFee(p, Calculate(s.EnergyTariffs, p.From, s.Holidays, s.Scale));
  }
  for (Price& p : s.Prices) ApplyVATRate(p, s.VatRate);

  // One second into the period, so that a period starting at midnight ranks in its own day.
  for (Price& p : s.Prices) {
    const base::Time t = p.From.Add(std::chrono::seconds(1));
    p.Classification = Classify(Percentile(p.Value, DayValues(s, t)));
  }
  return s;
}

ScheduleReport Normalize(ScheduleReport r) {
  static_cast<Schedule&>(r) = Normalize(static_cast<Schedule&&>(std::move(r)));
  return r;
}

}  // namespace ampwise::price
