#pragma once
// The activation report that tells the cloud's observability service whether load guarding is
// on, since when, and how many devices each guard may and does control; and the envelope value
// that carries it there.
//
//   ActivationReport r;
//   r.FirstActivatedAt = now;
//   auto text = base::json::Write(NewReport(r));
//   // {"type":"LoadwardenActivationReport",
//   //  "data":{"FirstActivatedAt":"...","LastDeactivatedAt":null,...}}
//
// The record's JSON keys are its field names; a time is RFC 3339 text and an absent time null.
// Plain values, thread-compatible.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>

#include "base/json.h"
#include "base/time.h"

namespace loadwarden::reporter {

struct ActivationReport {
  std::optional<base::Time> FirstActivatedAt;
  // The last run that found guarding switched off.
  std::optional<base::Time> LastDeactivatedAt;
  // When guarding was switched on again after a recorded deactivation.
  std::optional<base::Time> LastReactivatedAt;
  std::int32_t MaxEligibleDevices = 0;
  std::int32_t PriceEligibleDevices = 0;
  std::int32_t BalanceEligibleDevices = 0;
  // Distinct devices that at least one guard controls.
  std::int32_t MaxActiveDevices = 0;
  std::int32_t PriceActiveDevices = 0;
  std::int32_t BalanceActiveDevices = 0;

  // Every count equal and each time absent in both or the same instant in both (zones aside).
  friend bool operator==(const ActivationReport&, const ActivationReport&) = default;
};

// The report kind of the observability service's message format.
using ReportType = std::string;
inline constexpr const char* kActivationReportType = "LoadwardenActivationReport";

struct Report {
  ReportType Type;
  // Any JSON value, its members sent in the order it holds them: the activation report's in its
  // field order.
  base::json::OrderedValue Data;
};

// The report wrapped for the observability service.
Report NewReport(const ActivationReport& report);

}  // namespace loadwarden::reporter

template <>
struct base::json::Fields<loadwarden::reporter::ActivationReport> {
  using R = loadwarden::reporter::ActivationReport;
  static constexpr auto value = std::tuple{
      Field("FirstActivatedAt", &R::FirstActivatedAt),
      Field("LastDeactivatedAt", &R::LastDeactivatedAt),
      Field("LastReactivatedAt", &R::LastReactivatedAt),
      Field("MaxEligibleDevices", &R::MaxEligibleDevices),
      Field("PriceEligibleDevices", &R::PriceEligibleDevices),
      Field("BalanceEligibleDevices", &R::BalanceEligibleDevices),
      Field("MaxActiveDevices", &R::MaxActiveDevices),
      Field("PriceActiveDevices", &R::PriceActiveDevices),
      Field("BalanceActiveDevices", &R::BalanceActiveDevices),
  };
};

template <>
struct base::json::Fields<loadwarden::reporter::Report> {
  using R = loadwarden::reporter::Report;
  static constexpr auto value = std::tuple{Field("type", &R::Type), Field("data", &R::Data)};
};
