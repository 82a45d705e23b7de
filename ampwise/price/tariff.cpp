/*
 * Finds the fee for a period start in two passes: the first tariff valid at that time is picked,
 * then its first rule whose hour, weekday, month and holiday tests all pass gives the price,
 * converted to the caller's scale. Comparison works from the inside out, with tariff lists
 * compared through tariffs and tariffs through rules, ignoring order at each level. Comparison
 * looks at raw prices and scales, so lists in different scales need UnifyScale first. The JSON
 * codec goes through a private document type and turns a zero end time into no end on reading. No
 * state is kept between calls.
 */
#include "ampwise/price/tariff.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace ampwise::price {
namespace {

// The end hour is excluded: 6 to 22 covers hours 6 through 21. Bounds of 22 and 6 wrap, so 23
// passes the first test, 3 passes the second and 12 fails both. Equal nonzero bounds also take the
// wrapping branch and cover the whole day.
bool MatchesHour(const EnergyTariffRule& rule, const base::Time& t) {
  if (rule.HourFrom == 0 && rule.HourTo == 0) return true;
  const int h = t.Hour();
  if (rule.HourFrom < rule.HourTo) return rule.HourFrom <= h && h < rule.HourTo;
  return h >= rule.HourFrom || h < rule.HourTo;
}

bool Contains(const std::vector<std::int32_t>& list, int v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool IsHoliday(const base::Time& t, const std::vector<base::Time>& holidays) {
  const int month = t.Month(), day = t.Day();
  return std::any_of(holidays.begin(), holidays.end(), [&](const base::Time& h) {
    // Converted to the zone of `t` before the date is read, because the same instant can fall on
    // different dates: 23:00 UTC on 24 December is already 25 December at UTC+1.
    const base::Time local = h.In(t.Location());
    return local.Month() == month && local.Day() == day;
  });
}

bool MatchesHoliday(const EnergyTariffRule& rule, const base::Time& t,
                    const std::vector<base::Time>& holidays) {
  switch (rule.HolidaysMode) {
    case HolidaysModeAll:
      return true;
    case HolidaysModeExclude:
      return !IsHoliday(t, holidays);
    default:
      return IsHoliday(t, holidays);
  }
}

// True when `a` and `b` hold equal elements as often each, in any order. `eq` must be an
// equivalence, so taking the first unused match never blocks a later element.
template <typename T, typename Eq>
bool SameElements(const std::vector<T>& a, const std::vector<T>& b, Eq eq) {
  // With equal sizes, matching each element of `a` to a different one of `b` leaves nothing over
  // in `b`, so no reverse pass is needed.
  if (a.size() != b.size()) return false;
  std::vector<bool> used(b.size(), false);
  for (const T& x : a) {
    std::size_t i = 0;
    while (i < b.size() && (used[i] || !eq(x, b[i]))) ++i;
    if (i == b.size()) return false;
    // Each match is used up, so duplicates count: for {1, 1, 2} against {1, 2, 2} the second 1
    // finds no free partner and the result is false.
    used[i] = true;
  }
  return true;
}

template <typename Steps>
void UnifySteps(Steps& steps, std::int64_t scale) {
  for (auto& s : steps) {
    // Must run before the scale is overwritten, since the conversion reads the old one.
    s.Price = ConvertScale(s.Price, s.Scale, scale);
    s.Scale = scale;
  }
}

}  // namespace

bool ValidFor(const EnergyTariffRule& rule, const base::Time& t,
              const std::vector<base::Time>& holidays) {
  return MatchesHour(rule, t) && Contains(rule.Days, t.Weekday()) &&
         Contains(rule.Months, t.Month()) && MatchesHoliday(rule, t, holidays);
}

bool HasEnd(const EnergyTariff& tariff) { return tariff.ValidTo && !tariff.ValidTo->IsZero(); }

bool ValidFor(const EnergyTariff& tariff, const base::Time& t) {
  return tariff.ValidFrom < t && (!HasEnd(tariff) || *tariff.ValidTo > t);
}

// The result points into `tariffs`, so it must not outlive the list or a change to it. Where
// validity periods overlap, list order decides.
const EnergyTariff* FirstValid(const EnergyTariffs& tariffs, const base::Time& t) {
  auto it = std::find_if(tariffs.begin(), tariffs.end(),
                         [&](const EnergyTariff& tariff) { return ValidFor(tariff, t); });
  return it == tariffs.end() ? nullptr : &*it;
}

Money Calculate(const EnergyTariff& tariff, const base::Time& t,
                const std::vector<base::Time>& holidays, std::int64_t scale) {
  for (const EnergyTariffRule& rule : tariff.Rules) {
    // Rule order matters: a narrow rule has to stand before a broader one that covers the same
    // hour.
    if (ValidFor(rule, t, holidays)) return ConvertScale(rule.Price, rule.Scale, scale);
  }
  return 0;
}

Money Calculate(const EnergyTariffs& tariffs, const base::Time& t,
                const std::vector<base::Time>& holidays, std::int64_t scale) {
  const EnergyTariff* tariff = FirstValid(tariffs, t);
  return tariff ? Calculate(*tariff, t, holidays, scale) : 0;
}

// Price and scale are compared as stored, so 45 at scale 100 differs from 450 at scale 1000.
bool Equal(const EnergyTariffRule& a, const EnergyTariffRule& b) {
  auto same = [](std::int32_t x, std::int32_t y) { return x == y; };
  return a.HourFrom == b.HourFrom && a.HourTo == b.HourTo && a.HolidaysMode == b.HolidaysMode &&
         a.Price == b.Price && a.Scale == b.Scale && SameElements(a.Days, b.Days, same) &&
         SameElements(a.Months, b.Months, same);
}

bool Equal(const EnergyTariff& a, const EnergyTariff& b) {
  // Both ends are dereferenced only once HasEnd has confirmed them.
  const bool sameEnd = HasEnd(a) ? HasEnd(b) && *a.ValidTo == *b.ValidTo : !HasEnd(b);
  return a.ValidFrom == b.ValidFrom && sameEnd &&
         SameElements(a.Rules, b.Rules, [](const EnergyTariffRule& x, const EnergyTariffRule& y) {
           return Equal(x, y);
         });
}

bool Equal(const EnergyTariffs& a, const EnergyTariffs& b) {
  return SameElements(a, b,
                      [](const EnergyTariff& x, const EnergyTariff& y) { return Equal(x, y); });
}

void UnifyScale(EnergyTariffs& tariffs, std::int64_t scale) {
  for (EnergyTariff& tariff : tariffs) UnifySteps(tariff.Rules, scale);
}

void UnifyScale(CapacityTariffs& tariffs, std::int64_t scale) {
  for (CapacityTariff& tariff : tariffs) UnifySteps(tariff.Steps, scale);
}

}  // namespace ampwise::price

namespace {

// The tariff as its document holds it: the end is a point in time of its own there.
struct TariffDocument {
  base::Time ValidFrom = {};
  std::optional<base::Time> ValidTo = {};
  std::vector<ampwise::price::EnergyTariffRule> Rules = {};
};

}  // namespace

template <>
struct base::json::Fields<TariffDocument> {
  using R = TariffDocument;
  static constexpr auto value = std::tuple{
      Field("valid_from", &R::ValidFrom),
      Field("valid_to", &R::ValidTo),
      Field("rules", &R::Rules),
  };
};

namespace base::json {

void Codec<ampwise::price::EnergyTariff>::Write(Writer& w, const ampwise::price::EnergyTariff& v) {
  // An absent end becomes the zero time here, so the optional handed on always holds a value.
  WriteValue(
      w, TariffDocument{
             .ValidFrom = v.ValidFrom, .ValidTo = v.ValidTo.value_or(Time{}), .Rules = v.Rules});
}

// Laid over what `out` holds, as records are read.
Result<void> Codec<ampwise::price::EnergyTariff>::Read(const OrderedValue& v,
                                                       ampwise::price::EnergyTariff& out) {
  TariffDocument doc{
      .ValidFrom = out.ValidFrom, .ValidTo = out.ValidTo, .Rules = std::move(out.Rules)};
  if (auto r = ReadValue(v, doc); !r) return r;
  out.ValidFrom = doc.ValidFrom;
  // Reduces both open forms to nullopt, so a tariff read here never holds a zero end time.
  out.ValidTo = doc.ValidTo && !doc.ValidTo->IsZero() ? doc.ValidTo : std::nullopt;
  out.Rules = std::move(doc.Rules);
  return {};
}

}  // namespace base::json
