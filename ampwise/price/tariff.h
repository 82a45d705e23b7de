#pragma once
// The grid tariff records of the price model as they are stored and exchanged: the delivery area
// a household's prices come from, the energy tariffs whose rules add the grid operator's fee to
// each hour's price, and the capacity tariffs that are only carried along. Beside them the rule
// matching, the fee of an hour and the order-insensitive comparison that decides whether a stored
// schedule was built with the tariffs configured now.
//
//   auto tariff = base::json::Read<price::EnergyTariff>(R"({"valid_from": "2024-01-01T00:00:00Z",
//       "valid_to": null, "rules": [{"hour_from": 6, "hour_to": 22, "days": [1, 2, 3, 4, 5],
//       "months": [1, 2, 3], "holidays_mode": 1, "price": 45, "scale": 100}]})");
//   Money fee = price::Calculate(tariffs, period_start_in_area_zone, holidays, 100);
//
// The times given to the matching functions are period starts in the schedule's zone: hours,
// weekdays, months and holidays are read in that zone. Plain data and pure functions;
// thread-compatible.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ampwise/price/money.h"
#include "base/json.h"
#include "base/time.h"

namespace ampwise::price {

// The code of the market's price area; empty means prices are not configured.
using DeliveryArea = std::string;

// How a rule treats holidays. Kept as the integer the documents carry: any value that is neither
// "all" nor "exclude" means "only", so an unknown value is still a usable rule.
using HolidaysMode = std::int32_t;
inline constexpr HolidaysMode HolidaysModeAll = 0;
inline constexpr HolidaysMode HolidaysModeExclude = 1;
inline constexpr HolidaysMode HolidaysModeOnly = 2;

struct EnergyTariffRule {
  std::int32_t HourFrom = 0;  // both bounds 0: every hour
  std::int32_t HourTo = 0;
  std::vector<std::int32_t> Days = {};    // 0 Sunday .. 6 Saturday; empty never matches
  std::vector<std::int32_t> Months = {};  // 1 January .. 12 December; empty never matches
  ::ampwise::price::HolidaysMode HolidaysMode = HolidaysModeAll;
  std::int64_t Price = 0;  // in units of 1/Scale
  std::int64_t Scale = 0;

  friend bool operator==(const EnergyTariffRule&, const EnergyTariffRule&) = default;
};

struct EnergyTariff {
  base::Time ValidFrom = {};                 // applies to periods starting strictly after it
  std::optional<base::Time> ValidTo = {};    // none or the zero time: open end
  std::vector<EnergyTariffRule> Rules = {};  // the first matching rule gives the fee

  friend bool operator==(const EnergyTariff&, const EnergyTariff&) = default;
};

using EnergyTariffs = std::vector<EnergyTariff>;

// Capacity tariffs are received, rescaled, stored and reported, and take part in no calculation.
struct CapacityTariffStep {
  double KWHFrom = 0;
  double KWHTo = 0;
  std::int64_t Price = 0;  // in units of 1/Scale
  std::int64_t Scale = 0;

  friend bool operator==(const CapacityTariffStep&, const CapacityTariffStep&) = default;
};

struct CapacityTariff {
  base::Time ValidFrom = {};
  base::Time ValidTo = {};
  std::int32_t MaxPeaks = 0;
  std::vector<CapacityTariffStep> Steps = {};

  friend bool operator==(const CapacityTariff&, const CapacityTariff&) = default;
};

using CapacityTariffs = std::vector<CapacityTariff>;

// Whether the rule covers the period starting at `t`: its hour (both bounds 0 cover the day; a
// start at or after the end wraps over midnight), weekday, month and holiday mode. A holiday is
// matched by month and day in `t`'s zone, whatever its year, so a list of this year's dates keeps
// marking the same dates.
bool ValidFor(const EnergyTariffRule& rule, const base::Time& t,
              const std::vector<base::Time>& holidays);
// Whether the tariff has an end: a ValidTo that is set and not the zero time, the form in which
// every unset time is written.
bool HasEnd(const EnergyTariff& tariff);
// Whether the tariff applies to a period starting at `t`: strictly after ValidFrom and, with an
// end, strictly before ValidTo.
bool ValidFor(const EnergyTariff& tariff, const base::Time& t);
// The first tariff of the list valid at `t`, or nullptr.
const EnergyTariff* FirstValid(const EnergyTariffs& tariffs, const base::Time& t);

// The fee of the first rule matching at `t`, brought to `scale`; 0 when no rule matches.
Money Calculate(const EnergyTariff& tariff, const base::Time& t,
                const std::vector<base::Time>& holidays, std::int64_t scale);
// The fee of the first valid tariff only (a valid tariff without a matching rule gives 0, later
// tariffs are not consulted); 0 when none is valid.
Money Calculate(const EnergyTariffs& tariffs, const base::Time& t,
                const std::vector<base::Time>& holidays, std::int64_t scale);

// Equality that ignores the order of days, months, rules and tariffs: each side must hold the
// same elements as the other, as many times. Bounds compare as instants; two open ends are equal
// whichever form each has.
bool Equal(const EnergyTariffRule& a, const EnergyTariffRule& b);
bool Equal(const EnergyTariff& a, const EnergyTariff& b);
bool Equal(const EnergyTariffs& a, const EnergyTariffs& b);

// Brings every rule's or step's price to `scale` and sets its scale to it.
void UnifyScale(EnergyTariffs& tariffs, std::int64_t scale);
void UnifyScale(CapacityTariffs& tariffs, std::int64_t scale);

}  // namespace ampwise::price

template <>
struct base::json::Fields<ampwise::price::EnergyTariffRule> {
  using R = ampwise::price::EnergyTariffRule;
  static constexpr auto value = std::tuple{
      Field("hour_from", &R::HourFrom),
      Field("hour_to", &R::HourTo),
      Field("days", &R::Days),
      Field("months", &R::Months),
      Field("holidays_mode", &R::HolidaysMode),
      Field("price", &R::Price),
      Field("scale", &R::Scale),
  };
};

// "valid_from", "valid_to" and "rules", always written. An open end is written as the zero time,
// as every unset time is; null and the zero time both read as an open end, so a tariff echoed by
// a peer in either form is the tariff that was sent.
template <>
struct base::json::Codec<ampwise::price::EnergyTariff> {
  static void Write(Writer& w, const ampwise::price::EnergyTariff& v);
  static Result<void> Read(const OrderedValue& v, ampwise::price::EnergyTariff& out);
};

template <>
struct base::json::Fields<ampwise::price::CapacityTariffStep> {
  using R = ampwise::price::CapacityTariffStep;
  static constexpr auto value = std::tuple{
      Field("kwh_from", &R::KWHFrom),
      Field("kwh_to", &R::KWHTo),
      Field("price", &R::Price),
      Field("scale", &R::Scale),
  };
};

template <>
struct base::json::Fields<ampwise::price::CapacityTariff> {
  using R = ampwise::price::CapacityTariff;
  static constexpr auto value = std::tuple{
      Field("valid_from", &R::ValidFrom),
      Field("valid_to", &R::ValidTo),
      Field("max_peaks", &R::MaxPeaks),
      Field("steps", &R::Steps),
  };
};

// A tariff is one whole: one laid over another (a data file over its defaults file) replaces it
// instead of merging rule lists and bounds of two different tariffs.
template <>
struct base::json::Codec<std::optional<ampwise::price::EnergyTariff>> {
  using T = std::optional<ampwise::price::EnergyTariff>;
  static void Write(Writer& w, const T& v) {
    if (v) {
      WriteValue(w, *v);
    } else {
      w.Null();
    }
  }
  static Result<void> Read(const OrderedValue& v, T& out) {
    ampwise::price::EnergyTariff fresh;
    if (auto r = ReadValue(v, fresh); !r) return r;
    out = std::move(fresh);
    return {};
  }
  static void ReadNull(T& out) { out.reset(); }
  static bool IsEmpty(const T& v) { return !v.has_value(); }
};
