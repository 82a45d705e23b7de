#include <algorithm>
#include <string>
#include <tuple>

#include "ampwise/price/schedule.h"
#include "base/peer_text.h"

namespace base::json {
namespace {

using ampwise::price::Schedule;
using ampwise::price::ScheduleReport;

constexpr std::string_view kTimezone = "timezone";

// Every member but "timezone", in the order they are written.
constexpr auto kScheduleFields = std::tuple{
    Field("prices", &Schedule::Prices),
    Field("delivery_area", &Schedule::DeliveryArea),
    Field("currency", &Schedule::Currency),
    Field("scale", &Schedule::Scale, kOmitEmpty),
    Field("energy_unit", &Schedule::EnergyUnit),
    Field("vat_rate", &Schedule::VatRate, kOmitEmpty),
    Field("operator", &Schedule::Operator, kOmitEmpty),
    Field("energy_tariffs", &Schedule::EnergyTariffs, kOmitEmpty),
    Field("capacity_tariffs", &Schedule::CapacityTariffs, kOmitEmpty),
    Field("holidays", &Schedule::Holidays, kOmitEmpty),
};

constexpr auto kReportFields =
    std::tuple_cat(std::tuple{Field("next_update", &ScheduleReport::NextUpdate)}, kScheduleFields);

template <typename T, typename Fs>
void WriteObject(Writer& w, const T& v, const Fs& fields) {
  w.BeginObject();
  w.Key(kTimezone);
  w.String(v.Timezone ? v.Timezone->Name() : std::string());
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& m = v.*(field.member);
          if ((field.flags & kOmitEmpty) && IsEmpty(m)) return;
          w.Key(field.name);
          WriteValue(w, m);
        };
        (one(f), ...);
      },
      fields);
  w.EndObject();
}

// Reads the members as records are read (exact names first, then ASCII case-insensitively, the
// later of two members winning), keeping the zone's name aside until the rest is read. Errors of
// the members pass through `wrap`; the zone's error is the read's own and is never wrapped.
template <typename T, typename Fs>
Result<void> ReadObject(
    const OrderedValue& v, T& out, const Fs& fields,
    Error (*wrap)(Error) = [](Error e) { return e; }) {
  if (!v.is_object()) return Fail(wrap(detail::TypeError(v, "object")));
  std::string zone_name;
  for (const auto& [key, member] : v.items()) {
    Result<void> r;
    auto read_first = [&](auto matches) {
      if (matches(kTimezone)) {
        r = ReadValue(member, zone_name);
        return true;
      }
      return std::apply(
          [&](const auto&... f) {
            return ((matches(f.name) && (r = ReadValue(member, out.*(f.member)), true)) || ...);
          },
          fields);
    };
    if (!read_first([&](std::string_view name) { return name == key; })) {
      read_first([&](std::string_view name) { return detail::EqualFoldASCII(name, key); });
    }
    if (!r) return Fail(wrap(detail::InMember(r.error(), key)));
  }
  // "" is no zone at all, not the UTC that the zone database would give for it.
  if (zone_name.empty()) {
    out.Timezone.reset();
    return {};
  }
  // The name comes from the cloud and its error is logged: one that cannot be a zone's name is
  // quoted, so that no control character reaches a log line.
  const bool printable = std::all_of(zone_name.begin(), zone_name.end(),
                                     [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
  const std::string shown = printable ? QuotePeerText(zone_name) : Quote(zone_name);
  auto zone =
      printable
          ? Zone::Load(zone_name)
          : Result<Zone>(Fail(Error::Kind(ErrorKind::kNotFound, "unknown time zone {}", shown)));
  if (!zone) return Fail(Error::Wrap(zone.error(), "schedule: cannot load timezone {}", shown));
  out.Timezone = std::move(*zone);
  ampwise::price::ExpressIn(out, *out.Timezone);
  return {};
}

Result<void> ReadTop(const OrderedValue& v, Schedule& out) {
  return ReadObject(v, out, kScheduleFields, detail::AtTop);
}

Result<void> ReadTop(const OrderedValue& v, ScheduleReport& out) {
  return ReadObject(v, out, kReportFields, detail::AtTop);
}

}  // namespace

void Codec<Schedule>::Write(Writer& w, const Schedule& v) { WriteObject(w, v, kScheduleFields); }

Result<void> Codec<Schedule>::Read(const OrderedValue& v, Schedule& out) {
  return ReadObject(v, out, kScheduleFields);
}

void Codec<ScheduleReport>::Write(Writer& w, const ScheduleReport& v) {
  WriteObject(w, v, kReportFields);
}

Result<void> Codec<ScheduleReport>::Read(const OrderedValue& v, ScheduleReport& out) {
  return ReadObject(v, out, kReportFields);
}

}  // namespace base::json

namespace ampwise::price {
namespace {

// As the JSON reader reports its errors ("json: ..."), except the zone's.
template <typename T>
base::Result<T> ReadTop(const base::json::OrderedValue& v) {
  T out;
  if (auto r = base::json::ReadTop(v, out); !r) return base::Fail(r.error());
  return out;
}

template <typename T>
base::Result<T> ReadText(std::string_view json) {
  auto v = base::json::ParseOrdered(json);
  if (!v) return base::Fail(v.error());
  return ReadTop<T>(*v);
}

}  // namespace

base::Result<Schedule> ReadSchedule(std::string_view json) { return ReadText<Schedule>(json); }

base::Result<ScheduleReport> ReadScheduleReport(std::string_view json) {
  return ReadText<ScheduleReport>(json);
}

base::Result<Schedule> detail::ReadSchedule(const base::json::OrderedValue& value) {
  return ReadTop<Schedule>(value);
}

base::Result<ScheduleReport> detail::ReadScheduleReport(const base::json::OrderedValue& value) {
  return ReadTop<ScheduleReport>(value);
}

}  // namespace ampwise::price
