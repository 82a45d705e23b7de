#include "ampwise/price/schedule.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <utility>

namespace ampwise::price {

base::Time From(const Schedule* s) {
  base::Time from;
  if (s == nullptr) return from;
  for (const Price& p : s->Prices) {
    if (from.IsZero() || p.From < from) from = p.From;
  }
  return from;
}

base::Time To(const Schedule* s) {
  base::Time to;
  if (s == nullptr) return to;
  for (const Price& p : s->Prices) {
    if (to.IsZero() || p.To > to) to = p.To;
  }
  return to;
}

const Price* PriceAt(const Schedule* s, const base::Time& t) {
  if (s == nullptr) return nullptr;
  const base::Time cut = t.Truncate(std::chrono::seconds(1));
  for (const Price& p : s->Prices) {
    if (p.From <= cut && p.To >= cut) return &p;
  }
  return nullptr;
}

void ExpressIn(Schedule& s, const base::Zone& zone) {
  for (Price& p : s.Prices) {
    p.From = p.From.In(zone);
    p.To = p.To.In(zone);
  }
  for (base::Time& h : s.Holidays) h = h.In(zone);
}

namespace {

// A local day [Start, End).
struct Day {
  base::Time Start;
  base::Time End;

  static Day Of(const base::Time& t) {
    const base::Time start = t.StartOfDay();
    return {start, start.AddDate(0, 0, 1)};
  }
  bool Holds(const base::Time& t) const { return Start <= t && t < End; }
  // A period lies wholly within the day when it starts in it and ends by its end. Only the day of
  // its start can hold it, which lets a whole schedule be grouped by day in one pass; a period
  // that ends before it starts thus belongs to the day of its start alone.
  bool HoldsPeriod(const Price& p) const { return Holds(p.From) && p.To <= End; }
};

// ceil(cheaper ÷ n × 100) with the division first: 7 ÷ 25 × 100 is a little above 28 in double
// precision and gives 29, which is what ranks have always been.
std::int64_t PercentileOf(std::size_t cheaper, std::size_t n) {
  if (n == 0) return 0;
  const double share = static_cast<double>(cheaper) / static_cast<double>(n);
  return static_cast<std::int64_t>(std::ceil(share * 100));
}

}  // namespace

std::vector<Money> DayValues(const Schedule& s, const base::Time& t) {
  const Day day = Day::Of(t);
  std::vector<Money> values;
  for (const Price& p : s.Prices) {
    if (day.HoldsPeriod(p)) values.push_back(p.Value);
  }
  return values;
}

std::int64_t Percentile(Money value, const std::vector<Money>& values) {
  const auto cheaper =
      std::count_if(values.begin(), values.end(), [&](Money v) { return v < value; });
  return PercentileOf(static_cast<std::size_t>(cheaper), values.size());
}

std::vector<DayRank> RankWithinDays(const Schedule& s) {
  const base::Zone zone = s.Timezone.value_or(base::Zone::UTC());
  // The days met so far by their start, each with its values in list order until they are
  // sorted; consecutive prices mostly share a day, so the last day found is tried first.
  struct Values {
    std::vector<Money> Values;
    Money Average = 0;
  };
  std::map<base::Time, Values> days;
  std::optional<Day> last;
  std::map<base::Time, Values>::iterator lastValues;
  auto dayOf = [&](const base::Time& t) {
    if (!last || !last->Holds(t)) {
      last = Day::Of(t.In(zone));
      lastValues = days.try_emplace(last->Start).first;
    }
    return lastValues;
  };
  for (const Price& p : s.Prices) {
    auto it = dayOf(p.From);
    if (last->HoldsPeriod(p)) it->second.Values.push_back(p.Value);
  }
  for (auto& [start, day] : days) {
    day.Average = Average(day.Values);
    std::sort(day.Values.begin(), day.Values.end());
  }

  std::vector<DayRank> ranks;
  ranks.reserve(s.Prices.size());
  for (const Price& p : s.Prices) {
    // One second into the period, so that a period starting at midnight ranks in its own day.
    const Values& day = dayOf(p.From.Add(std::chrono::seconds(1)))->second;
    const auto cheaper = std::lower_bound(day.Values.begin(), day.Values.end(), p.Value);
    ranks.push_back({
        .Percentile =
            PercentileOf(static_cast<std::size_t>(cheaper - day.Values.begin()), day.Values.size()),
        .Average = day.Average,
    });
  }
  return ranks;
}

Money Average(const std::vector<Money>& values) {
  if (values.empty()) return 0;
  Money sum = 0;
  for (Money v : values) sum = AddSaturating(sum, v);
  // The mean of values that fit lies within their range, so the rounding can only miss at the
  // 64-bit bounds, where the saturated sum already sits.
  const double mean = static_cast<double>(sum) / static_cast<double>(values.size());
  return RoundToInt64(mean).value_or(sum);
}

Classification Classify(std::int64_t percentile) {
  return Classification(percentile <= 50 ? kClassLow : kClassHigh);
}

Report PriceReport(const Schedule* s, const base::Time& t) {
  const Price* p = PriceAt(s, t);
  if (p == nullptr) return Report{.Classification = Classification(kClassUnknown)};
  const std::vector<Money> values = DayValues(*s, t);
  const std::int64_t percentile = Percentile(p->Value, values);
  return Report{
      .Price = p->Value,
      .SpotPrice = p->SpotPrice,
      .OperatorFee = p->OperatorFee,
      .VAT = p->VAT,
      .VATRate = s->VatRate,
      .From = p->From,
      .To = p->To,
      .Currency = s->Currency,
      .Scale = s->Scale,
      .EnergyUnit = s->EnergyUnit,
      .Percentile = percentile,
      .Average = Average(values),
      .Classification = Classify(percentile),
  };
}

bool ValidFor(const Schedule* s, const base::Time& t, const ScheduleParameters& p) {
  if (s == nullptr || !s->Timezone) return false;
  if (s->DeliveryArea != p.DeliveryArea || s->Operator != p.Operator) return false;
  if (s->VatRate != p.VATRate) return false;
  // An operator's tariffs come with the schedule; only a manual tariff is the household's own.
  if (p.Operator.empty() && !p.EnergyTariffs.empty() && !Equal(s->EnergyTariffs, p.EnergyTariffs))
    return false;
  return PriceAt(s, t) != nullptr;
}

bool NeedsUpdate(const ScheduleReport* r, const base::Time& t, const ScheduleParameters& p) {
  return !ValidFor(r, t, p) || r->NextUpdate < t;
}

namespace {

// The piece of the day [start, next): the prices starting within it, and copies of the rest.
std::optional<Schedule> DayPiece(const Schedule& s, const base::Time& start,
                                 const base::Time& next) {
  Schedule piece{
      .Prices = {},
      .DeliveryArea = s.DeliveryArea,
      .Timezone = s.Timezone,
      .Currency = s.Currency,
      .Scale = s.Scale,
      .EnergyUnit = s.EnergyUnit,
      .VatRate = s.VatRate,
      .Operator = s.Operator,
      .EnergyTariffs = s.EnergyTariffs,
      .CapacityTariffs = s.CapacityTariffs,
      .Holidays = s.Holidays,
  };
  for (const Price& p : s.Prices) {
    if (start <= p.From && p.From < next) piece.Prices.push_back(p);
  }
  if (piece.Prices.empty()) return std::nullopt;
  return piece;
}

}  // namespace

Schedules Split(const Schedule* s) {
  Schedules pieces;
  const base::Time from = From(s), to = To(s);
  if (from.IsZero() || to.IsZero()) return pieces;
  const base::Zone zone = s->Timezone.value_or(base::Zone::UTC());
  base::Time day = from.In(zone).StartOfDay();
  // Day by day, but jumping over days without a price start: a far-off end from outside must not
  // turn into millions of empty days.
  while (day <= to) {
    const base::Time next = day.AddDate(0, 0, 1);
    if (auto piece = DayPiece(*s, day, next)) {
      const bool last = To(&*piece) == to;
      pieces.push_back(std::move(*piece));
      if (last) break;
    }
    std::optional<base::Time> later;
    for (const Price& p : s->Prices) {
      if (p.From >= next && (!later || p.From < *later)) later = p.From;
    }
    if (!later) break;
    day = std::max(next, later->In(zone).StartOfDay());
  }
  return pieces;
}

std::optional<Schedule> Combine(const Schedules& pieces) {
  if (pieces.empty()) return std::nullopt;
  Schedule combined = pieces.front();
  combined.Prices.clear();
  for (const Schedule& piece : pieces) {
    combined.Prices.insert(combined.Prices.end(), piece.Prices.begin(), piece.Prices.end());
  }
  return combined;
}

}  // namespace ampwise::price
