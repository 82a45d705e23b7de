#include <algorithm>
#include <vector>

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
  ExpressIn(s, *s.Timezone);

  // A received fee is always replaced: the tariffs are what the household pays.
  for (Price& p : s.Prices) {
    ApplyOperatorFee(p, Calculate(s.EnergyTariffs, p.From, s.Holidays, s.Scale));
  }
  for (Price& p : s.Prices) ApplyVATRate(p, s.VatRate);

  const std::vector<DayRank> ranks = RankWithinDays(s);
  for (std::size_t i = 0; i < s.Prices.size(); ++i)
    s.Prices[i].Classification = Classify(ranks[i].Percentile);
  return s;
}

ScheduleReport Normalize(ScheduleReport r) {
  static_cast<Schedule&>(r) = Normalize(static_cast<Schedule&&>(std::move(r)));
  return r;
}

}  // namespace ampwise::price
