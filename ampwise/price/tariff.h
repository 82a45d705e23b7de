#pragma once
// The grid tariff records of the price model as they are stored and exchanged: the delivery area
// a household's prices come from, and the energy tariffs whose rules add the grid operator's fee
// to each hour's price.
//
//   auto tariff = base::json::Read<price::EnergyTariff>(R"({"valid_from": "2024-01-01T00:00:00Z",
//       "valid_to": null, "rules": [{"hour_from": 6, "hour_to": 22, "days": [1, 2, 3, 4, 5],
//       "months": [1, 2, 3], "holidays_mode": 1, "price": 45, "scale": 100}]})");
//
// Plain data; thread-compatible.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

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
  std::optional<base::Time> ValidTo = {};    // none: open end
  std::vector<EnergyTariffRule> Rules = {};  // the first matching rule gives the fee

  friend bool operator==(const EnergyTariff&, const EnergyTariff&) = default;
};

using EnergyTariffs = std::vector<EnergyTariff>;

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

template <>
struct base::json::Fields<ampwise::price::EnergyTariff> {
  using R = ampwise::price::EnergyTariff;
  static constexpr auto value = std::tuple{
      Field("valid_from", &R::ValidFrom),
      Field("valid_to", &R::ValidTo),
      Field("rules", &R::Rules),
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
