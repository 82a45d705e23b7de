#pragma once
// The electricity price schedule of one delivery area, period by period, and the pure
// calculations over it: the price in force at an instant, its rank within its local day
// (percentile, average, "low" or "high"), whether a stored schedule still fits the configured
// parameters and when it is due, cutting it into local days and joining days again, and the
// normalisation of a schedule as the cloud sends it.
//
//   auto received = price::ReadScheduleReport(body);            // the cloud's JSON
//   if (!received) return received.error();
//   auto current = std::make_shared<const price::ScheduleReport>(
//       price::Normalize(std::move(*received)));                // readers share the result
//   price::Report now = price::PriceReport(current.get(), clock.Now());
//   if (price::NeedsUpdate(current.get(), clock.Now(), parameters)) ...
//
// No locks, no I/O, no clock: every instant comes from the caller. Records are plain values: a
// piece of Split owns copies of its prices, and Normalize returns a new schedule, so a schedule
// handed to readers (behind std::shared_ptr<const ...>) never changes under them. The query
// functions take a pointer because an absent schedule has defined answers (zero times, the
// "unknown" report, not valid, due for an update, no pieces). Thread-compatible.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ampwise/price/money.h"
#include "ampwise/price/tariff.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace ampwise::price {

using Currency = std::string;
// "low" or "high" on a price; a report without a price carries "unknown".
using Classification = std::string;
inline constexpr std::string_view kClassLow = "low";
inline constexpr std::string_view kClassHigh = "high";
inline constexpr std::string_view kClassUnknown = "unknown";

// One price period. Amounts count 1/Scale of the schedule's currency per energy unit.
struct Price {
  base::Time From = {};
  base::Time To = {};
  Money Value = 0;  // SpotPrice + OperatorFee + VAT
  Money SpotPrice = 0;
  Money OperatorFee = 0;  // the grid energy tariff of the period
  Money VAT = 0;          // on SpotPrice + OperatorFee
  ::ampwise::price::Classification Classification = {};

  friend bool operator==(const Price&, const Price&) = default;
};

struct Schedule {
  std::vector<Price> Prices = {};  // sorted by From once normalised
  ::ampwise::price::DeliveryArea DeliveryArea = {};
  // The area's zone, kept under the name it was received by; none for "" (Normalize gives UTC).
  std::optional<base::Zone> Timezone = {};
  ::ampwise::price::Currency Currency = {};
  std::int64_t Scale = 0;  // money scale of every amount
  std::string EnergyUnit = {};
  double VatRate = 0;  // percent
  std::string Operator = {};
  ::ampwise::price::EnergyTariffs EnergyTariffs = {};
  ::ampwise::price::CapacityTariffs CapacityTariffs = {};
  std::vector<base::Time> Holidays = {};
};

// A schedule as the cloud sends it, with the time from which the sender considers it due.
struct ScheduleReport : Schedule {
  base::Time NextUpdate = {};
};

// The per-day pieces of one schedule.
using Schedules = std::vector<Schedule>;

// The price-now report.
struct Report {
  Money Price = 0;
  Money SpotPrice = 0;
  Money OperatorFee = 0;
  Money VAT = 0;
  double VATRate = 0;
  base::Time From = {};
  base::Time To = {};
  ::ampwise::price::Currency Currency = {};
  std::int64_t Scale = 0;
  std::string EnergyUnit = {};
  std::int64_t Percentile = 0;  // 0 to 100
  Money Average = 0;
  ::ampwise::price::Classification Classification = {};

  friend bool operator==(const Report&, const Report&) = default;
};

// What a stored schedule must match to count as valid; never serialised.
struct ScheduleParameters {
  ::ampwise::price::DeliveryArea DeliveryArea = {};
  std::string Operator = {};
  double VATRate = 0;
  ::ampwise::price::EnergyTariffs EnergyTariffs = {};  // the manual tariff, used without operator
};

// The body of the schedule request to the cloud.
struct ScheduleRequest {
  ::ampwise::price::DeliveryArea DeliveryArea = {};
  std::string Operator = {};
  double VATRate = 0;
  ::ampwise::price::EnergyTariffs EnergyTariffs = {};
  std::int64_t Scale = 0;
};

// The earliest start and the latest end among the prices; the zero time without prices.
base::Time From(const Schedule* s);
base::Time To(const Schedule* s);

// The period in force at `t` cut to the second: the first in list order with From <= t <= To
// (where one period ends and the next begins, the earlier one wins). Points into `s`; nullptr
// when none.
const Price* PriceAt(const Schedule* s, const base::Time& t);

// The report for `t`: the period in force, ranked among the periods lying wholly in `t`'s local
// day (in `t`'s own zone). Without a period in force only the class "unknown" is set.
Report PriceReport(const Schedule* s, const base::Time& t);

// True when the schedule has a zone, matches the parameters' area, operator and VAT rate
// exactly, matches their tariffs when they name no operator but carry tariffs, and has a period
// in force at `t`.
bool ValidFor(const Schedule* s, const base::Time& t, const ScheduleParameters& p);
// True when the report is not valid at `t` or its NextUpdate lies before `t` (an unset
// NextUpdate is always due).
bool NeedsUpdate(const ScheduleReport* r, const base::Time& t, const ScheduleParameters& p);

// The schedule cut into local days of its zone (23 or 25 hours on a change day): each piece
// holds, in list order, the prices starting within its day and copies of the schedule's other
// fields. Days without prices give no piece; it ends with the piece that reaches the schedule's
// end, or after the day that holds it.
Schedules Split(const Schedule* s);
// The pieces joined: their prices concatenated as they are (repeats kept), every other field
// from the first piece. None for no pieces.
std::optional<Schedule> Combine(const Schedules& pieces);

// The schedule ready for use: prices sorted by start, tariffs brought to the schedule's scale,
// the zone set (UTC when none) and every time expressed in it, each period's operator fee from
// the tariffs at its start, its VAT and value, and its class within its local day. Normalising a
// normalised schedule gives the same schedule.
Schedule Normalize(Schedule s);
ScheduleReport Normalize(ScheduleReport r);

// The rank of every price of a schedule at once, for the price guard and normalisation.
struct DayRank {
  std::int64_t Percentile = 0;  // of the price's value among its day's values
  Money Average = 0;            // of its day's values
};
// In list order, each price ranked within the local day, in the schedule's zone (UTC without
// one), of the instant one second after its start: among the prices lying wholly within that day,
// as DayValues takes them. The prices are grouped by day once, so a schedule of many days costs
// no more per price than one of a single day.
std::vector<DayRank> RankWithinDays(const Schedule& s);

// Internal steps, exposed for the tests and for callers that rank values of their own.
// Every price's start and end and every holiday expressed in `zone` (the same instants).
void ExpressIn(Schedule& s, const base::Zone& zone);
// The values of the prices lying wholly within `t`'s local day (in `t`'s zone): starting within
// it and ending by its end.
std::vector<Money> DayValues(const Schedule& s, const base::Time& t);
// ceil(cheaper ÷ n × 100), the division first; 0 for no values.
std::int64_t Percentile(Money value, const std::vector<Money>& values);
// The mean rounded half away from zero; 0 for no values.
Money Average(const std::vector<Money>& values);
// "low" at or below 50, else "high".
Classification Classify(std::int64_t percentile);

// Reading the cloud's and the store's JSON. Malformed JSON fails as the JSON reader reports it;
// a "timezone" the time-zone database does not hold fails the whole read with "schedule: cannot
// load timezone <name>: <cause>". An empty or missing "timezone" gives a schedule without zone.
// With a zone, the prices and holidays are expressed in it: the text holds only fixed offsets,
// and a day must be ranked as the zone has it (23 or 25 hours on a change day), not as 24 fixed
// hours.
base::Result<Schedule> ReadSchedule(std::string_view json);
base::Result<ScheduleReport> ReadScheduleReport(std::string_view json);
// The same over a value already parsed (a message's object value).
namespace detail {
base::Result<Schedule> ReadSchedule(const base::json::OrderedValue& value);
base::Result<ScheduleReport> ReadScheduleReport(const base::json::OrderedValue& value);
}  // namespace detail
template <base::json::detail::JsonValue J>
base::Result<Schedule> ReadSchedule(const J& value) {
  return detail::ReadSchedule(base::json::OrderedValue(value));
}
template <base::json::detail::JsonValue J>
base::Result<ScheduleReport> ReadScheduleReport(const J& value) {
  return detail::ReadScheduleReport(base::json::OrderedValue(value));
}

}  // namespace ampwise::price

template <>
struct base::json::Fields<ampwise::price::Price> {
  using R = ampwise::price::Price;
  static constexpr auto value = std::tuple{
      Field("from", &R::From),
      Field("to", &R::To),
      Field("value", &R::Value),
      Field("spot_price", &R::SpotPrice),
      Field("operator_fee", &R::OperatorFee),
      Field("vat", &R::VAT),
      Field("classification", &R::Classification),
  };
};

template <>
struct base::json::Fields<ampwise::price::Report> {
  using R = ampwise::price::Report;
  static constexpr auto value = std::tuple{
      Field("price", &R::Price),
      Field("spot_price", &R::SpotPrice),
      Field("operator_fee", &R::OperatorFee),
      Field("vat", &R::VAT),
      Field("vat_rate", &R::VATRate),
      Field("from", &R::From),
      Field("to", &R::To),
      Field("currency", &R::Currency, kOmitEmpty),
      Field("scale", &R::Scale),
      Field("energy_unit", &R::EnergyUnit, kOmitEmpty),
      Field("percentile", &R::Percentile, kOmitEmpty),
      Field("average", &R::Average, kOmitEmpty),
      Field("classification", &R::Classification),
  };
};

template <>
struct base::json::Fields<ampwise::price::ScheduleRequest> {
  using R = ampwise::price::ScheduleRequest;
  static constexpr auto value = std::tuple{
      Field("delivery_area", &R::DeliveryArea),
      Field("operator", &R::Operator, kOmitEmpty),
      Field("vat_rate", &R::VATRate, kOmitEmpty),
      Field("energy_tariffs", &R::EnergyTariffs, kOmitEmpty),
      Field("scale", &R::Scale, kOmitEmpty),
  };
};

// "timezone" leads (the zone's name, "" for none), then for a report "next_update", then the
// schedule's other fields. A read loads the zone after the other members and expresses the prices
// and holidays in it.
template <>
struct base::json::Codec<ampwise::price::Schedule> {
  static void Write(Writer& w, const ampwise::price::Schedule& v);
  static Result<void> Read(const OrderedValue& v, ampwise::price::Schedule& out);
};

template <>
struct base::json::Codec<ampwise::price::ScheduleReport> {
  static void Write(Writer& w, const ampwise::price::ScheduleReport& v);
  static Result<void> Read(const OrderedValue& v, ampwise::price::ScheduleReport& out);
};
