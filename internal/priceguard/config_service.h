#pragma once
// The price guard's view of the configuration service: the settings of its own section it reads
// and changes, and the loadwarden settings it consults.
//
//   std::int64_t q = cfg.GetPriceGuardDemarcationPercentile();   // 0 when absent
//
// Every setting is a row (its own, loadwarden's and the energy price's), which the view reads and
// stores by Get(row) and Set(row, v); its named getters only name them. The section as JSON and
// the guards' lists together have getters of their own. Implemented by the configuration service,
// which is thread-safe; a getter never fails and gives its row's fallback when the stored value is
// missing or does not parse.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ampwise/price/tariff.h"
#include "base/error.h"
#include "base/time.h"
#include "brackenfold/config/setting.h"
#include "internal/energyprice/config_service.h"
#include "internal/loadwarden/config_service.h"
#include "internal/priceguard/charging_schedule.h"

namespace loadwarden::priceguard {

// The service's name: the spans' source, the prefix of its log lines and its setting routes.
inline constexpr const char* kServiceName = "price_guard";

// The duration settings, one row each: the configuration service reads and stores them by their
// row, the routes are made from it. The guard interval has no routes.
namespace settings {
using brackenfold::config::DurationSetting;
inline constexpr DurationSetting kGuardInterval{
    .Section = "price_guard", .Key = "guard_interval", .Fallback = std::chrono::seconds(30)};
inline constexpr DurationSetting kReporterInterval{.Section = "price_guard",
                                                   .Key = "reporter_interval",
                                                   .Fallback = std::chrono::seconds(30),
                                                   .Service = kServiceName};
inline constexpr DurationSetting kDurations[] = {kGuardInterval, kReporterInterval};

// As stored: absent, the percentile reads as 0.
inline constexpr brackenfold::config::Setting<std::int64_t> kDemarcationPercentile{
    .Section = "price_guard",
    .Key = "demarcation_percentile",
    .Service = kServiceName,
    .Checks = {brackenfold::config::IsGreater<std::int64_t{0}>,
               brackenfold::config::IsLesser<std::int64_t{100}>}};
// As stored. A set is announced, and its route also keeps it to the devices the manager finds
// eligible.
inline constexpr brackenfold::config::Setting<std::vector<std::int64_t>> kControlledDevices{
    .Section = "price_guard",
    .Key = "controlled_devices",
    .Service = kServiceName,
    .Announced = true};
// As stored: a null list set by a command stays null. Its routes are the package's own: the app
// says "charging_schedule", sets come first in the route list, and a set is checked against the
// devices the validator knows.
inline constexpr brackenfold::config::Setting<std::optional<ChargingSchedules>> kChargingSchedules{
    .Section = "price_guard", .Key = "charging_schedules"};
// Every row but the durations.
inline constexpr std::tuple kSettings{kControlledDevices, kDemarcationPercentile,
                                      kChargingSchedules};
}  // namespace settings

// The price guard's view of the configuration. Getters never fail: "controlled_devices" is empty
// when absent, "demarcation_percentile" 0, the intervals their fallbacks when empty or unreadable.
class ConfigService : public brackenfold::config::Settings<base::Duration, bool, std::int64_t,
                                                           std::vector<std::int64_t>, std::string,
                                                           std::optional<ChargingSchedules>> {
 public:
  virtual ~ConfigService() = default;
  // The guards' controlled-device lists together, ascending, each id once.
  virtual std::vector<std::int64_t> GetLoadwardenControlledDevices() const = 0;
  // The whole "price_guard" section written as compact JSON.
  virtual base::Result<std::string> GetPriceGuardConfigJSON() const = 0;

  // The rows by name.
  bool GetLoadwardenDisableChargerPausing() const {
    return Get(loadwarden::settings::kDisableChargerPausing);
  }
  bool GetLoadwardenEnabled() const { return Get(loadwarden::settings::kEnabled); }
  ampwise::price::DeliveryArea GetEnergyPriceDeliveryArea() const {
    return Get(energyprice::settings::kDeliveryArea);
  }
  // As stored: null when a command stored null.
  std::optional<ChargingSchedules> GetPriceGuardChargingSchedules() const {
    return Get(settings::kChargingSchedules);
  }
  std::vector<std::int64_t> GetPriceGuardControlledDevices() const {
    return Get(settings::kControlledDevices);
  }
  std::int64_t GetPriceGuardDemarcationPercentile() const {
    return Get(settings::kDemarcationPercentile);
  }
  base::Duration GetPriceGuardGuardInterval() const { return Get(settings::kGuardInterval); }
  base::Duration GetPriceGuardReporterInterval() const { return Get(settings::kReporterInterval); }
};

}  // namespace loadwarden::priceguard
