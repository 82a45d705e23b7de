#pragma once
// The service's configuration document: the framework's keys, the InfluxDB keys and the eight
// sections of the service's own settings, in the order the file holds them.
//
//   Config cfg{brackenfold::config::NewCanonicalDefault(workDir, configDir)};
//   auto store = brackenfold::config::NewCanonicalStorage(cfg, workDir, configDir);
//   store->Load();
//   cfg.Initialize();
//
// Durations are kept as the text the file holds and parsed on every read, so that a malformed one
// never stops the load; its getter falls back instead. The two lists whose setters keep a null
// (the balance guard's devices and the charging schedules) are optionals; every other list reads
// a null as empty.
//
// The record holds the broker's and InfluxDB's user names and passwords: it is never logged, and
// the sections (ServiceConfig) carry none of them.
//
// Plain data; the configuration service serialises access to it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "ampwise/price/tariff.h"
#include "base/json.h"
#include "base/time.h"
#include "brackenfold/config/default.h"
#include "brackenfold/config/setting.h"
#include "internal/balanceguard/sensitivity.h"
#include "internal/devicemanager/extractor.h"
#include "internal/energyprice/config_service.h"
#include "internal/priceguard/charging_schedule.h"

namespace loadwarden::config {

using DeviceIDs = std::vector<std::int64_t>;

struct LoadwardenConfig {
  bool Enabled = false;
  base::Time EnabledLastChangedAt;  // zero when never set
  std::string GuardInterval;
  std::string ReporterInterval;
  std::string ExecutionCooldown;
  bool DisableChargerPhaseBalancing = false;
  bool DisableChargerPausing = false;

  friend bool operator==(const LoadwardenConfig&, const LoadwardenConfig&) = default;
};

struct MaxGuardConfig {
  double HourlyEnergyLimit = 0;
  DeviceIDs ControlledDevices;
  double SafetyBuffer = 0;
  std::string ScaleDownPeriod;
  std::string GuardInterval;
  std::string PowerRefreshInterval;
  std::string TolerancePeriod;
  std::string MinimalTimeLeft;
  std::string ReporterInterval;

  friend bool operator==(const MaxGuardConfig&, const MaxGuardConfig&) = default;
};

struct PriceGuardConfig {
  DeviceIDs ControlledDevices;
  std::int64_t DemarcationPercentile = 0;
  std::string GuardInterval;
  std::string ReporterInterval;
  std::optional<priceguard::ChargingSchedules> ChargingSchedules;

  friend bool operator==(const PriceGuardConfig&, const PriceGuardConfig&) = default;
};

// The section is the price manager's own record.
using energyprice::EnergyPriceConfig;

struct BalanceGuardConfig {
  std::optional<DeviceIDs> ControlledDevices;  // only the first id counts
  std::int32_t FuseLimit = 0;
  balanceguard::Sensitivity Sensitivity;
  std::string BalancingBackoff;
  std::string OverloadBackoff;
  std::string PhaseChangeBackoff;
  std::string PauseBackoff;
  std::string InitialPauseInterval;
  std::string GuardInterval;
  std::string ReporterInterval;
  bool ReportInternals = false;

  friend bool operator==(const BalanceGuardConfig&, const BalanceGuardConfig&) = default;
};

struct DeviceManagerConfig {
  std::string PrimeIntegrityCheckInterval;
  std::string StoreMeasurementRetention;
  std::string StoreMaxPowerRefreshInterval;
  devicemanager::ExtractorWhitelist ExtractorWhitelist;
  std::vector<std::string> ExtractorThermostatUpModes;
  std::vector<std::string> ExtractorThermostatDownModes;
  std::vector<std::string> ExtractorWaterHeaterUpModes;
  std::vector<std::string> ExtractorWaterHeaterDownModes;
  std::string ManualControlBackoff;
  std::string AutoStartBackoff;
  std::string DeviceTimeout;
  std::string CloudDeviceTimeout;

  friend bool operator==(const DeviceManagerConfig&, const DeviceManagerConfig&) = default;
};

struct ScheduleConfig {
  std::string ScheduleRetention;
  std::string RecentScheduleRetention;
  std::string LogRetention;
  std::string RecentLogRetention;
  std::string ReporterInterval;

  friend bool operator==(const ScheduleConfig&, const ScheduleConfig&) = default;
};

struct ReporterConfig {
  std::string Interval;
  std::string Timeout;
  std::string Jitter;
  std::string LastSentAt;  // RFC 3339, whole seconds
  std::int32_t ForceSendDays = 0;

  friend bool operator==(const ReporterConfig&, const ReporterConfig&) = default;
};

// The eight sections: what the "loadwarden" configuration report carries.
struct ServiceConfig {
  LoadwardenConfig Loadwarden;
  MaxGuardConfig MaxGuard;
  PriceGuardConfig PriceGuard;
  EnergyPriceConfig EnergyPrice;
  BalanceGuardConfig BalanceGuard;
  DeviceManagerConfig DeviceManager;
  ScheduleConfig Schedule;
  ReporterConfig Reporter;

  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

struct Config : brackenfold::config::Default, ServiceConfig {
  std::string InfluxDBURL;
  std::string InfluxDBUsername;
  std::string InfluxDBPassword;

  // Turns the lists a load left null into empty ones, so that the next save writes [] for them.
  // Lists that hold elements, or are already empty, stay as they are.
  void Initialize();

  friend bool operator==(const Config&, const Config&) = default;
};

// Every duration setting's row, section by section in the file's order, each section's in the
// order of its package's list.
std::vector<brackenfold::config::DurationSetting> DurationSettings();

// The value type of every row a package declares, a duration's first: the configuration service
// reads and stores each once for every view. A row of a new type adds it here.
using SettingTypes =
    std::tuple<base::Duration, bool, double, std::int32_t, std::int64_t, std::string,
               balanceguard::Sensitivity, std::vector<std::string>, std::vector<std::int64_t>,
               devicemanager::ExtractorWhitelist, std::optional<ampwise::price::EnergyTariff>,
               std::optional<priceguard::ChargingSchedules>>;

namespace detail {
template <typename Types>
struct OtherRows;
template <typename... Ts>
struct OtherRows<std::tuple<base::Duration, Ts...>> {
  using type = std::variant<brackenfold::config::Setting<Ts>...>;
};
}  // namespace detail

// Any row but a duration's.
using AnySetting = detail::OtherRows<SettingTypes>::type;
// Every other row (each package's kSettings), section by section in the file's order.
std::vector<AnySetting> OtherSettings();

// The device extractor's whitelist and mode lists, read straight from the section.
devicemanager::ExtractorConfig ExtractorConfigOf(const DeviceManagerConfig& section);

}  // namespace loadwarden::config

template <>
struct base::json::Fields<loadwarden::config::LoadwardenConfig> {
  using R = loadwarden::config::LoadwardenConfig;
  static constexpr auto value = std::tuple{
      Field("enabled", &R::Enabled),
      Field("enabled_last_changed_at", &R::EnabledLastChangedAt),
      Field("guard_interval", &R::GuardInterval),
      Field("reporter_interval", &R::ReporterInterval),
      Field("execution_cooldown", &R::ExecutionCooldown),
      Field("disable_charger_phase_balancing", &R::DisableChargerPhaseBalancing),
      Field("disable_charger_pausing", &R::DisableChargerPausing),
  };
};

template <>
struct base::json::Fields<loadwarden::config::MaxGuardConfig> {
  using R = loadwarden::config::MaxGuardConfig;
  static constexpr auto value = std::tuple{
      Field("hourly_energy_limit", &R::HourlyEnergyLimit),
      Field("controlled_devices", &R::ControlledDevices),
      Field("safety_buffer", &R::SafetyBuffer),
      Field("scale_down_period", &R::ScaleDownPeriod),
      Field("guard_interval", &R::GuardInterval),
      Field("power_refresh_interval", &R::PowerRefreshInterval),
      Field("tolerance_period", &R::TolerancePeriod),
      Field("minimal_time_left", &R::MinimalTimeLeft),
      Field("reporter_interval", &R::ReporterInterval),
  };
};

template <>
struct base::json::Fields<loadwarden::config::PriceGuardConfig> {
  using R = loadwarden::config::PriceGuardConfig;
  static constexpr auto value = std::tuple{
      Field("controlled_devices", &R::ControlledDevices),
      Field("demarcation_percentile", &R::DemarcationPercentile),
      Field("guard_interval", &R::GuardInterval),
      Field("reporter_interval", &R::ReporterInterval),
      Field("charging_schedules", &R::ChargingSchedules),
  };
};

template <>
struct base::json::Fields<loadwarden::config::BalanceGuardConfig> {
  using R = loadwarden::config::BalanceGuardConfig;
  static constexpr auto value = std::tuple{
      Field("controlled_devices", &R::ControlledDevices),
      Field("fuse_limit", &R::FuseLimit),
      Field("sensitivity", &R::Sensitivity),
      Field("balancing_backoff_v2", &R::BalancingBackoff),
      Field("overload_backoff", &R::OverloadBackoff),
      Field("phase_change_backoff", &R::PhaseChangeBackoff),
      Field("pause_backoff", &R::PauseBackoff),
      Field("initial_pause_interval", &R::InitialPauseInterval),
      Field("guard_interval", &R::GuardInterval),
      Field("reporter_interval", &R::ReporterInterval),
      Field("report_internals", &R::ReportInternals),
  };
};

template <>
struct base::json::Fields<loadwarden::config::DeviceManagerConfig> {
  using R = loadwarden::config::DeviceManagerConfig;
  static constexpr auto value = std::tuple{
      Field("prime_integrity_check_interval", &R::PrimeIntegrityCheckInterval),
      Field("store_measurement_retention", &R::StoreMeasurementRetention),
      Field("store_max_power_refresh_interval", &R::StoreMaxPowerRefreshInterval),
      Field("extractor_whitelist_v6", &R::ExtractorWhitelist),
      Field("extractor_thermostat_up_modes", &R::ExtractorThermostatUpModes),
      Field("extractor_thermostat_down_modes_v3", &R::ExtractorThermostatDownModes),
      Field("extractor_water_heater_up_modes", &R::ExtractorWaterHeaterUpModes),
      Field("extractor_water_heater_down_modes", &R::ExtractorWaterHeaterDownModes),
      Field("manual_control_backoff", &R::ManualControlBackoff),
      Field("auto_start_backoff", &R::AutoStartBackoff),
      Field("device_timeout", &R::DeviceTimeout),
      Field("cloud_device_timeout", &R::CloudDeviceTimeout),
  };
};

template <>
struct base::json::Fields<loadwarden::config::ScheduleConfig> {
  using R = loadwarden::config::ScheduleConfig;
  static constexpr auto value = std::tuple{
      Field("schedule_retention", &R::ScheduleRetention),
      Field("recent_schedule_retention", &R::RecentScheduleRetention),
      Field("log_retention", &R::LogRetention),
      Field("recent_log_retention", &R::RecentLogRetention),
      Field("reporter_interval", &R::ReporterInterval),
  };
};

template <>
struct base::json::Fields<loadwarden::config::ReporterConfig> {
  using R = loadwarden::config::ReporterConfig;
  static constexpr auto value = std::tuple{
      Field("interval", &R::Interval),
      Field("timeout", &R::Timeout),
      Field("jitter", &R::Jitter),
      Field("last_sent_at", &R::LastSentAt),
      Field("force_send_days", &R::ForceSendDays),
  };
};

template <>
struct base::json::Fields<loadwarden::config::ServiceConfig> {
  using R = loadwarden::config::ServiceConfig;
  static constexpr auto value = std::tuple{
      Field("loadwarden", &R::Loadwarden),      Field("max_guard", &R::MaxGuard),
      Field("price_guard", &R::PriceGuard),     Field("energy_price", &R::EnergyPrice),
      Field("balance_guard", &R::BalanceGuard), Field("device_manager", &R::DeviceManager),
      Field("schedule", &R::Schedule),          Field("reporter", &R::Reporter),
  };
};

template <>
struct base::json::Fields<loadwarden::config::Config> {
  using R = loadwarden::config::Config;
  static constexpr auto value =
      std::tuple_cat(base::json::Fields<brackenfold::config::Default>::value,
                     std::tuple{
                         Field("influx_db_url", &R::InfluxDBURL),
                         Field("influx_db_user", &R::InfluxDBUsername),
                         Field("influx_db_password", &R::InfluxDBPassword),
                     },
                     base::json::Fields<loadwarden::config::ServiceConfig>::value);
};

namespace loadwarden::config {

// The field of type `F` the file keeps under `section` and `key` in `c` (a Config, const or not),
// null when the record has none.
template <typename F, typename C>
auto StoredField(C& c, std::string_view section, std::string_view key) {
  using Field = std::conditional_t<std::is_const_v<C>, const F, F>;
  Field* stored = nullptr;
  std::apply(
      [&](const auto&... s) {
        (
            [&] {
              if (stored || s.name != section) return;
              auto& record = c.*(s.member);
              using S = std::remove_cvref_t<decltype(record)>;
              std::apply(
                  [&](const auto&... field) {
                    (
                        [&] {
                          if constexpr (std::is_same_v<decltype(field.member), F S::*>)
                            if (!stored && field.name == key) stored = &(record.*(field.member));
                        }(),
                        ...);
                  },
                  base::json::Fields<S>::value);
            }(),
            ...);
      },
      base::json::Fields<ServiceConfig>::value);
  return stored;
}

}  // namespace loadwarden::config
