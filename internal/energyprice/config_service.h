#pragma once
// The energy price settings as the price manager and its routes read and change them, and the
// energy_price section of the configuration file.
//
//   std::string area = cfg.GetEnergyPriceDeliveryArea();          // "" when not configured
//   base::Duration wait = cfg.GetEnergyPriceRefreshTimeout();   // the fallback unless configured
//
// Every setting is a row below, which the view reads and stores by Get(row) and Set(row, v); its
// named getters only name them. The four price settings also go in one save together. Getters
// never fail: a duration that is stored empty or does not parse gives its row's fallback. Sets
// store and save the file; they validate nothing (the routes do). Implementations must be
// safe from any thread and must not call into the manager: the state reads the retention while it
// holds its own lock.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "ampwise/price/tariff.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "brackenfold/config/setting.h"

namespace loadwarden::energyprice {

// The service's name in its reports, replies and setting routes.
inline constexpr std::string_view kServiceName = "energy_price";

// The checks of the three settings that the configure command shares with their set routes:
// "validator: delivery area is too long" beyond 4 bytes, "validator: vat rate must be between
// 0 and 100 including, <rate with two decimals> was given", and the energy operator's as a free
// text (brackenfold::config::FreeText).
base::Result<void> ValidateDeliveryArea(const ampwise::price::DeliveryArea& area);
base::Result<void> ValidateVatRate(const double& rate);
base::Result<void> ValidateEnergyOperator(const std::string& energyOperator);

// The duration settings, one row each, in the order of their routes: the configuration service
// reads and stores them by their row, the routes are made from it.
namespace settings {
using brackenfold::config::DurationSetting;
inline constexpr DurationSetting kReportingInterval{.Section = "energy_price",
                                                    .Key = "reporting_interval",
                                                    .Fallback = std::chrono::seconds(30),
                                                    .Service = kServiceName};
inline constexpr DurationSetting kRefreshTimeout{.Section = "energy_price",
                                                 .Key = "refresh_timeout",
                                                 .Fallback = std::chrono::seconds(15),
                                                 .Service = kServiceName};
inline constexpr DurationSetting kRefreshBackoff{.Section = "energy_price",
                                                 .Key = "refresh_backoff",
                                                 .Fallback = std::chrono::minutes(45),
                                                 .Service = kServiceName};
inline constexpr DurationSetting kScheduleRetention{.Section = "energy_price",
                                                    .Key = "schedule_retention",
                                                    .Fallback = std::chrono::hours(336),
                                                    .Service = kServiceName};
inline constexpr DurationSetting kDurations[] = {kReportingInterval, kRefreshTimeout,
                                                 kRefreshBackoff, kScheduleRetention};

// The four price settings, as stored; a set of any of them is announced (kPriceSettings).
inline constexpr brackenfold::config::Setting<ampwise::price::DeliveryArea> kDeliveryArea{
    .Section = "energy_price",
    .Key = "delivery_area",
    .Service = kServiceName,
    .Checks = {ValidateDeliveryArea},
    .Announced = true};
inline constexpr brackenfold::config::Setting<double> kVatRate{.Section = "energy_price",
                                                               .Key = "vat_rate",
                                                               .Service = kServiceName,
                                                               .Checks = {ValidateVatRate},
                                                               .Announced = true};
inline constexpr brackenfold::config::Setting<std::string> kEnergyOperator{
    .Section = "energy_price",
    .Key = "energy_operator",
    .Service = kServiceName,
    .Checks = {ValidateEnergyOperator},
    .Announced = true};
inline constexpr brackenfold::config::Setting<std::optional<ampwise::price::EnergyTariff>>
    kManualTariff{.Section = "energy_price",
                  .Key = "manual_tariff",
                  .Service = kServiceName,
                  .Announced = true};
// Every row but the durations.
inline constexpr std::tuple kSettings{kDeliveryArea, kVatRate, kEnergyOperator, kManualTariff};
}  // namespace settings

// The "energy_price" section of the configuration file; durations as their texts.
struct EnergyPriceConfig {
  ampwise::price::DeliveryArea DeliveryArea;
  double VatRate = 0;
  std::string EnergyOperator;
  std::optional<ampwise::price::EnergyTariff> ManualTariff;
  std::string ReportingInterval;
  std::string RefreshTimeout;
  std::string RefreshBackoff;
  std::string ScheduleRetention;

  friend bool operator==(const EnergyPriceConfig&, const EnergyPriceConfig&) = default;
};

class ConfigService
    : public brackenfold::config::Settings<base::Duration, double, std::string,
                                           std::optional<ampwise::price::EnergyTariff>> {
 public:
  virtual ~ConfigService() = default;
  // The four price settings in one save; a null tariff clears the manual tariff.
  virtual base::Result<void> ConfigureEnergyPrice(
      const ampwise::price::DeliveryArea& area, const double& vatRate,
      const std::string& energyOperator,
      const std::optional<ampwise::price::EnergyTariff>& tariff) = 0;
  virtual EnergyPriceConfig GetEnergyPriceConfig() const = 0;

  // The rows by name.
  // Empty: prices are not configured.
  ampwise::price::DeliveryArea GetEnergyPriceDeliveryArea() const {
    return Get(settings::kDeliveryArea);
  }
  std::string GetEnergyPriceEnergyOperator() const { return Get(settings::kEnergyOperator); }
  // Used only while no operator is set.
  std::optional<ampwise::price::EnergyTariff> GetEnergyPriceManualTariff() const {
    return Get(settings::kManualTariff);
  }
  base::Duration GetEnergyPriceRefreshBackoff() const { return Get(settings::kRefreshBackoff); }
  base::Duration GetEnergyPriceRefreshTimeout() const { return Get(settings::kRefreshTimeout); }
  base::Duration GetEnergyPriceReportingInterval() const {
    return Get(settings::kReportingInterval);
  }
  // How long a stored day piece lives; 0 or less keeps it for good.
  base::Duration GetEnergyPriceScheduleRetention() const {
    return Get(settings::kScheduleRetention);
  }
  // Percent.
  double GetEnergyPriceVatRate() const { return Get(settings::kVatRate); }
};

}  // namespace loadwarden::energyprice

template <>
struct base::json::Fields<loadwarden::energyprice::EnergyPriceConfig> {
  using R = loadwarden::energyprice::EnergyPriceConfig;
  static constexpr auto value = std::tuple{
      Field("delivery_area", &R::DeliveryArea),
      Field("vat_rate", &R::VatRate),
      Field("energy_operator", &R::EnergyOperator),
      Field("manual_tariff", &R::ManualTariff),
      Field("reporting_interval", &R::ReportingInterval),
      Field("refresh_timeout", &R::RefreshTimeout),
      Field("refresh_backoff", &R::RefreshBackoff),
      Field("schedule_retention", &R::ScheduleRetention),
  };
};
