#include "internal/config/service.h"

#include <chrono>
#include <mutex>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "base/duration/duration.h"
#include "base/log.h"
#include "brackenfold/config/default.h"

namespace loadwarden::config {

Service::Service(const std::string& configDir, const std::string& workDir, const base::Clock& clock)
    : clock_(clock) {
  static_cast<brackenfold::config::Default&>(config_) =
      brackenfold::config::NewCanonicalDefault(workDir, configDir);
  storage_ = brackenfold::config::NewCanonicalStorage(config_, workDir, configDir);
}

std::shared_ptr<Service> NewConfigService(const std::string& configDir, const std::string& workDir,
                                          const base::Clock& clock) {
  return std::make_shared<Service>(configDir, workDir, clock);
}

base::Result<void> Service::Load() {
  std::unique_lock l(lock_);
  return storage_->Load();
}

Config& Service::Model() { return config_; }

base::Result<void> Service::Reset() {
  std::unique_lock l(lock_);
  return storage_->Reset();
}

base::Result<void> Service::Save() {
  std::unique_lock l(lock_);
  return storage_->Save();
}

base::Result<void> Service::save() {
  config_.ConfiguredAt = clock_.Now().FormatRFC3339();
  return storage_->Save();
}

// Setters hold the write lock across the save, so that two saves never interleave and the file
// always holds one consistent record.
template <typename F>
base::Result<void> Service::Change(F&& change) {
  std::unique_lock l(lock_);
  change(config_);
  return save();
}

template <typename F>
auto Service::Read(F&& read) const {
  std::shared_lock l(lock_);
  return read(static_cast<const Config&>(config_));
}

namespace {

// The field of type `F` the file keeps under `section` and `key` in `c` (a Config, const or not),
// null when the record has none.
template <typename F, typename C>
auto storedField(C& c, std::string_view section, std::string_view key) {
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

}  // namespace

base::Duration Service::GetDuration(const brackenfold::config::DurationSetting& row) const {
  auto text = Read([&](const Config& c) {
    const std::string* t = storedField<std::string>(c, row.Section, row.Key);
    return t ? *t : std::string();
  });
  bool outOfRange = false;
  auto d = brackenfold::config::ReadDuration(row, text, &outOfRange);
  if (!outOfRange) return d;
  // Only a hand-edited file holds one (the routes refuse it); say so once for each value, since
  // the getters run on every guard cycle.
  const std::string key = row.Name();
  bool warn = false;
  {
    std::lock_guard l(warnedLock_);
    auto [at, added] = warned_.try_emplace(key, text);
    warn = added || at->second != text;
    at->second = text;
  }
  if (warn) {
    base::log::Warning(
        "config: stored duration is out of range, its fallback is used",
        {{"setting", key}, {"value", text}, {"fallback", base::FormatDuration(row.Fallback)}});
  }
  return d;
}

base::Result<void> Service::SetDuration(const brackenfold::config::DurationSetting& row,
                                        base::Duration v) {
  auto text = brackenfold::config::StoredDuration(v);
  std::unique_lock l(lock_);
  std::string* stored = storedField<std::string>(config_, row.Section, row.Key);
  if (!stored) return base::Fail("config: no setting {}", row.Name());
  *stored = std::move(text);
  return save();
}

template <typename T>
T Service::GetSetting(const brackenfold::config::Setting<T>& row) const {
  return row.Read(Read([&](const Config& c) {
    const T* stored = storedField<T>(c, row.Section, row.Key);
    return stored ? *stored : T{};
  }));
}

template <typename T>
base::Result<void> Service::SetSetting(const brackenfold::config::Setting<T>& row, const T& v) {
  std::unique_lock l(lock_);
  T* stored = storedField<T>(config_, row.Section, row.Key);
  if (!stored) return base::Fail("config: no setting {}", row.Name());
  *stored = v;
  return save();
}

// The types of the rows the packages declare.
template bool Service::GetSetting(const brackenfold::config::Setting<bool>&) const;
template base::Result<void> Service::SetSetting(const brackenfold::config::Setting<bool>&,
                                                const bool&);
template double Service::GetSetting(const brackenfold::config::Setting<double>&) const;
template base::Result<void> Service::SetSetting(const brackenfold::config::Setting<double>&,
                                                const double&);
template std::int32_t Service::GetSetting(const brackenfold::config::Setting<std::int32_t>&) const;
template base::Result<void> Service::SetSetting(const brackenfold::config::Setting<std::int32_t>&,
                                                const std::int32_t&);
template std::int64_t Service::GetSetting(const brackenfold::config::Setting<std::int64_t>&) const;
template base::Result<void> Service::SetSetting(const brackenfold::config::Setting<std::int64_t>&,
                                                const std::int64_t&);
template std::string Service::GetSetting(const brackenfold::config::Setting<std::string>&) const;
template base::Result<void> Service::SetSetting(const brackenfold::config::Setting<std::string>&,
                                                const std::string&);
template balanceguard::Sensitivity Service::GetSetting(
    const brackenfold::config::Setting<balanceguard::Sensitivity>&) const;
template base::Result<void> Service::SetSetting(
    const brackenfold::config::Setting<balanceguard::Sensitivity>&,
    const balanceguard::Sensitivity&);
template std::vector<std::string> Service::GetSetting(
    const brackenfold::config::Setting<std::vector<std::string>>&) const;
template base::Result<void> Service::SetSetting(
    const brackenfold::config::Setting<std::vector<std::string>>&, const std::vector<std::string>&);
template std::vector<std::int64_t> Service::GetSetting(
    const brackenfold::config::Setting<std::vector<std::int64_t>>&) const;
template base::Result<void> Service::SetSetting(
    const brackenfold::config::Setting<std::vector<std::int64_t>>&,
    const std::vector<std::int64_t>&);
template devicemanager::ExtractorWhitelist Service::GetSetting(
    const brackenfold::config::Setting<devicemanager::ExtractorWhitelist>&) const;
template base::Result<void> Service::SetSetting(
    const brackenfold::config::Setting<devicemanager::ExtractorWhitelist>&,
    const devicemanager::ExtractorWhitelist&);
template std::optional<ampwise::price::EnergyTariff> Service::GetSetting(
    const brackenfold::config::Setting<std::optional<ampwise::price::EnergyTariff>>&) const;
template base::Result<void> Service::SetSetting(
    const brackenfold::config::Setting<std::optional<ampwise::price::EnergyTariff>>&,
    const std::optional<ampwise::price::EnergyTariff>&);
template std::optional<priceguard::ChargingSchedules> Service::GetSetting(
    const brackenfold::config::Setting<std::optional<priceguard::ChargingSchedules>>&) const;
template base::Result<void> Service::SetSetting(
    const brackenfold::config::Setting<std::optional<priceguard::ChargingSchedules>>&,
    const std::optional<priceguard::ChargingSchedules>&);

// ---- framework ----

std::string Service::GetLogLevel() const {
  return Read([](const Config& c) { return c.LogLevel; });
}

base::Result<void> Service::SetLogLevel(const std::string& v) {
  return Change([&](Config& c) { c.LogLevel = v; });
}

// ---- special rules ----

base::Result<void> Service::SetLoadwardenEnabled(const bool& v) {
  return Change([&](Config& c) {
    c.Loadwarden.Enabled = v;
    c.Loadwarden.EnabledLastChangedAt = clock_.Now();
  });
}

base::Time Service::GetLoadwardenEnabledLastChange() const {
  return Read([](const Config& c) { return c.Loadwarden.EnabledLastChangedAt; });
}

std::vector<std::int64_t> Service::GetLoadwardenControlledDevices() const {
  return Read([](const Config& c) {
    std::set<std::int64_t> ids(c.MaxGuard.ControlledDevices.begin(),
                               c.MaxGuard.ControlledDevices.end());
    ids.insert(c.PriceGuard.ControlledDevices.begin(), c.PriceGuard.ControlledDevices.end());
    if (c.BalanceGuard.ControlledDevices) {
      ids.insert(c.BalanceGuard.ControlledDevices->begin(),
                 c.BalanceGuard.ControlledDevices->end());
    }
    return std::vector<std::int64_t>(ids.begin(), ids.end());
  });
}

ServiceConfig Service::GetLoadwardenConfig() const {
  return Read([](const Config& c) { return static_cast<const ServiceConfig&>(c); });
}

base::Result<std::string> Service::GetLoadwardenConfigJSON() const {
  return base::json::Write(GetLoadwardenConfig());
}

base::Result<std::string> Service::GetMaxGuardConfigJSON() const {
  return base::json::Write(GetMaxGuardConfig());
}

base::Result<void> Service::ConfigureEnergyPrice(
    const ampwise::price::DeliveryArea& area, const double& vatRate,
    const std::string& energyOperator, const std::optional<ampwise::price::EnergyTariff>& tariff) {
  return Change([&](Config& c) {
    c.EnergyPrice.DeliveryArea = area;
    c.EnergyPrice.VatRate = vatRate;
    c.EnergyPrice.EnergyOperator = energyOperator;
    c.EnergyPrice.ManualTariff = tariff;
  });
}

std::vector<std::int64_t> Service::GetBalanceGuardControlledDevices() const {
  return Read([](const Config& c) {
    const auto& ids = c.BalanceGuard.ControlledDevices;
    if (!ids || ids->empty()) return std::vector<std::int64_t>{};
    return std::vector<std::int64_t>{ids->front()};
  });
}

base::Result<void> Service::SetBalanceGuardControlledDevices(
    const std::optional<std::vector<std::int64_t>>& v) {
  return Change([&](Config& c) { c.BalanceGuard.ControlledDevices = v; });
}

base::Time Service::GetReporterLastSendAt() const {
  auto text = Read([](const Config& c) { return c.Reporter.LastSentAt; });
  auto t = base::Time::ParseRFC3339(text);
  return t ? *t : base::Time{};
}

base::Result<void> Service::SetReporterLastSendAt(const base::Time& v) {
  auto text = v.FormatRFC3339();
  return Change([&](Config& c) { c.Reporter.LastSentAt = std::move(text); });
}

// ---- section copies ----

MaxGuardConfig Service::GetMaxGuardConfig() const {
  return Read([](const Config& c) { return c.MaxGuard; });
}

PriceGuardConfig Service::GetPriceGuardConfig() const {
  return Read([](const Config& c) { return c.PriceGuard; });
}

base::Result<std::string> Service::GetPriceGuardConfigJSON() const {
  return base::json::Write(GetPriceGuardConfig());
}

EnergyPriceConfig Service::GetEnergyPriceConfig() const {
  return Read([](const Config& c) { return c.EnergyPrice; });
}

BalanceGuardConfig Service::GetBalanceGuardConfig() const {
  return Read([](const Config& c) { return c.BalanceGuard; });
}

base::Result<std::string> Service::GetBalanceGuardConfigJSON() const {
  return base::json::Write(GetBalanceGuardConfig());
}

ScheduleConfig Service::GetScheduleConfig() const {
  return Read([](const Config& c) { return c.Schedule; });
}

// ---- every other row's setting: each read and stored by its row ----

bool Service::GetLoadwardenEnabled() const { return GetSetting(loadwarden::settings::kEnabled); }

bool Service::GetLoadwardenDisableChargerPhaseBalancing() const {
  return GetSetting(loadwarden::settings::kDisableChargerPhaseBalancing);
}

base::Result<void> Service::SetLoadwardenDisableChargerPhaseBalancing(const bool& v) {
  return SetSetting(loadwarden::settings::kDisableChargerPhaseBalancing, v);
}

bool Service::GetLoadwardenDisableChargerPausing() const {
  return GetSetting(loadwarden::settings::kDisableChargerPausing);
}

base::Result<void> Service::SetLoadwardenDisableChargerPausing(const bool& v) {
  return SetSetting(loadwarden::settings::kDisableChargerPausing, v);
}

double Service::GetMaxGuardHourlyEnergyLimit() const {
  return GetSetting(maxguard::settings::kHourlyEnergyLimit);
}

base::Result<void> Service::SetMaxGuardHourlyEnergyLimit(const double& v) {
  return SetSetting(maxguard::settings::kHourlyEnergyLimit, v);
}

double Service::GetMaxGuardSafetyBuffer() const {
  return GetSetting(maxguard::settings::kSafetyBuffer);
}

base::Result<void> Service::SetMaxGuardSafetyBuffer(const double& v) {
  return SetSetting(maxguard::settings::kSafetyBuffer, v);
}

std::int64_t Service::GetPriceGuardDemarcationPercentile() const {
  return GetSetting(priceguard::settings::kDemarcationPercentile);
}

base::Result<void> Service::SetPriceGuardDemarcationPercentile(const std::int64_t& v) {
  return SetSetting(priceguard::settings::kDemarcationPercentile, v);
}

ampwise::price::DeliveryArea Service::GetEnergyPriceDeliveryArea() const {
  return GetSetting(energyprice::settings::kDeliveryArea);
}

base::Result<void> Service::SetEnergyPriceDeliveryArea(const ampwise::price::DeliveryArea& v) {
  return SetSetting(energyprice::settings::kDeliveryArea, v);
}

double Service::GetEnergyPriceVatRate() const {
  return GetSetting(energyprice::settings::kVatRate);
}

base::Result<void> Service::SetEnergyPriceVatRate(const double& v) {
  return SetSetting(energyprice::settings::kVatRate, v);
}

std::string Service::GetEnergyPriceEnergyOperator() const {
  return GetSetting(energyprice::settings::kEnergyOperator);
}

base::Result<void> Service::SetEnergyPriceEnergyOperator(const std::string& v) {
  return SetSetting(energyprice::settings::kEnergyOperator, v);
}

std::int32_t Service::GetBalanceGuardFuseLimit() const {
  return GetSetting(balanceguard::settings::kFuseLimit);
}

base::Result<void> Service::SetBalanceGuardFuseLimit(const std::int32_t& v) {
  return SetSetting(balanceguard::settings::kFuseLimit, v);
}

balanceguard::Sensitivity Service::GetBalanceGuardSensitivity() const {
  return GetSetting(balanceguard::settings::kSensitivity);
}

base::Result<void> Service::SetBalanceGuardSensitivity(const balanceguard::Sensitivity& v) {
  return SetSetting(balanceguard::settings::kSensitivity, v);
}

bool Service::GetBalanceGuardReportInternals() const {
  return GetSetting(balanceguard::settings::kReportInternals);
}

base::Result<void> Service::SetBalanceGuardReportInternals(const bool& v) {
  return SetSetting(balanceguard::settings::kReportInternals, v);
}

std::int32_t Service::GetReporterForceSendDays() const {
  return GetSetting(reporter::settings::kForceSendDays);
}

base::Result<void> Service::SetReporterForceSendDays(const std::int32_t& v) {
  return SetSetting(reporter::settings::kForceSendDays, v);
}

std::vector<std::int64_t> Service::GetMaxGuardControlledDevices() const {
  return GetSetting(maxguard::settings::kControlledDevices);
}

base::Result<void> Service::SetMaxGuardControlledDevices(const std::vector<std::int64_t>& v) {
  return SetSetting(maxguard::settings::kControlledDevices, v);
}

std::vector<std::int64_t> Service::GetPriceGuardControlledDevices() const {
  return GetSetting(priceguard::settings::kControlledDevices);
}

base::Result<void> Service::SetPriceGuardControlledDevices(const std::vector<std::int64_t>& v) {
  return SetSetting(priceguard::settings::kControlledDevices, v);
}

std::optional<priceguard::ChargingSchedules> Service::GetPriceGuardChargingSchedules() const {
  return GetSetting(priceguard::settings::kChargingSchedules);
}

base::Result<void> Service::SetPriceGuardChargingSchedules(
    const std::optional<priceguard::ChargingSchedules>& v) {
  return SetSetting(priceguard::settings::kChargingSchedules, v);
}

std::optional<ampwise::price::EnergyTariff> Service::GetEnergyPriceManualTariff() const {
  return GetSetting(energyprice::settings::kManualTariff);
}

base::Result<void> Service::SetEnergyPriceManualTariff(
    const std::optional<ampwise::price::EnergyTariff>& v) {
  return SetSetting(energyprice::settings::kManualTariff, v);
}

devicemanager::ExtractorWhitelist Service::GetDeviceManagerExtractorWhitelist() const {
  return GetSetting(devicemanager::settings::kExtractorWhitelist);
}

base::Result<void> Service::SetDeviceManagerExtractorWhitelist(
    const devicemanager::ExtractorWhitelist& v) {
  return SetSetting(devicemanager::settings::kExtractorWhitelist, v);
}

std::vector<std::string> Service::GetDeviceManagerExtractorThermostatUpModes() const {
  return GetSetting(devicemanager::settings::kExtractorThermostatUpModes);
}

base::Result<void> Service::SetDeviceManagerExtractorThermostatUpModes(
    const std::vector<std::string>& v) {
  return SetSetting(devicemanager::settings::kExtractorThermostatUpModes, v);
}

std::vector<std::string> Service::GetDeviceManagerExtractorThermostatDownModes() const {
  return GetSetting(devicemanager::settings::kExtractorThermostatDownModes);
}

base::Result<void> Service::SetDeviceManagerExtractorThermostatDownModes(
    const std::vector<std::string>& v) {
  return SetSetting(devicemanager::settings::kExtractorThermostatDownModes, v);
}

std::vector<std::string> Service::GetDeviceManagerExtractorWaterHeaterUpModes() const {
  return GetSetting(devicemanager::settings::kExtractorWaterHeaterUpModes);
}

base::Result<void> Service::SetDeviceManagerExtractorWaterHeaterUpModes(
    const std::vector<std::string>& v) {
  return SetSetting(devicemanager::settings::kExtractorWaterHeaterUpModes, v);
}

std::vector<std::string> Service::GetDeviceManagerExtractorWaterHeaterDownModes() const {
  return GetSetting(devicemanager::settings::kExtractorWaterHeaterDownModes);
}

base::Result<void> Service::SetDeviceManagerExtractorWaterHeaterDownModes(
    const std::vector<std::string>& v) {
  return SetSetting(devicemanager::settings::kExtractorWaterHeaterDownModes, v);
}

// ---- durations: each read and stored by its row ----

base::Duration Service::GetLoadwardenGuardInterval() const {
  return GetDuration(loadwarden::settings::kGuardInterval);
}

base::Result<void> Service::SetLoadwardenGuardInterval(const base::Duration& v) {
  return SetDuration(loadwarden::settings::kGuardInterval, v);
}

base::Duration Service::GetLoadwardenReporterInterval() const {
  return GetDuration(loadwarden::settings::kReporterInterval);
}

base::Result<void> Service::SetLoadwardenReporterInterval(const base::Duration& v) {
  return SetDuration(loadwarden::settings::kReporterInterval, v);
}

base::Duration Service::GetLoadwardenExecutionCooldown() const {
  return GetDuration(loadwarden::settings::kExecutionCooldown);
}

base::Result<void> Service::SetLoadwardenExecutionCooldown(const base::Duration& v) {
  return SetDuration(loadwarden::settings::kExecutionCooldown, v);
}

base::Duration Service::GetMaxGuardScaleDownPeriod() const {
  return GetDuration(maxguard::settings::kScaleDownPeriod);
}

base::Result<void> Service::SetMaxGuardScaleDownPeriod(const base::Duration& v) {
  return SetDuration(maxguard::settings::kScaleDownPeriod, v);
}

base::Duration Service::GetMaxGuardGuardInterval() const {
  return GetDuration(maxguard::settings::kGuardInterval);
}

base::Result<void> Service::SetMaxGuardGuardInterval(const base::Duration& v) {
  return SetDuration(maxguard::settings::kGuardInterval, v);
}

base::Duration Service::GetMaxGuardPowerRefreshInterval() const {
  return GetDuration(maxguard::settings::kPowerRefreshInterval);
}

base::Result<void> Service::SetMaxGuardPowerRefreshInterval(const base::Duration& v) {
  return SetDuration(maxguard::settings::kPowerRefreshInterval, v);
}

base::Duration Service::GetMaxGuardTolerancePeriod() const {
  return GetDuration(maxguard::settings::kTolerancePeriod);
}

base::Result<void> Service::SetMaxGuardTolerancePeriod(const base::Duration& v) {
  return SetDuration(maxguard::settings::kTolerancePeriod, v);
}

base::Duration Service::GetMaxGuardMinimalTimeLeft() const {
  return GetDuration(maxguard::settings::kMinimalTimeLeft);
}

base::Result<void> Service::SetMaxGuardMinimalTimeLeft(const base::Duration& v) {
  return SetDuration(maxguard::settings::kMinimalTimeLeft, v);
}

base::Duration Service::GetMaxGuardReporterInterval() const {
  return GetDuration(maxguard::settings::kReporterInterval);
}

base::Result<void> Service::SetMaxGuardReporterInterval(const base::Duration& v) {
  return SetDuration(maxguard::settings::kReporterInterval, v);
}

base::Duration Service::GetPriceGuardGuardInterval() const {
  return GetDuration(priceguard::settings::kGuardInterval);
}

base::Result<void> Service::SetPriceGuardGuardInterval(const base::Duration& v) {
  return SetDuration(priceguard::settings::kGuardInterval, v);
}

base::Duration Service::GetPriceGuardReporterInterval() const {
  return GetDuration(priceguard::settings::kReporterInterval);
}

base::Result<void> Service::SetPriceGuardReporterInterval(const base::Duration& v) {
  return SetDuration(priceguard::settings::kReporterInterval, v);
}

base::Duration Service::GetEnergyPriceReportingInterval() const {
  return GetDuration(energyprice::settings::kReportingInterval);
}

base::Result<void> Service::SetEnergyPriceReportingInterval(const base::Duration& v) {
  return SetDuration(energyprice::settings::kReportingInterval, v);
}

base::Duration Service::GetEnergyPriceRefreshTimeout() const {
  return GetDuration(energyprice::settings::kRefreshTimeout);
}

base::Result<void> Service::SetEnergyPriceRefreshTimeout(const base::Duration& v) {
  return SetDuration(energyprice::settings::kRefreshTimeout, v);
}

base::Duration Service::GetEnergyPriceRefreshBackoff() const {
  return GetDuration(energyprice::settings::kRefreshBackoff);
}

base::Result<void> Service::SetEnergyPriceRefreshBackoff(const base::Duration& v) {
  return SetDuration(energyprice::settings::kRefreshBackoff, v);
}

base::Duration Service::GetEnergyPriceScheduleRetention() const {
  return GetDuration(energyprice::settings::kScheduleRetention);
}

base::Result<void> Service::SetEnergyPriceScheduleRetention(const base::Duration& v) {
  return SetDuration(energyprice::settings::kScheduleRetention, v);
}

base::Duration Service::GetBalanceGuardBalancingBackoff() const {
  return GetDuration(balanceguard::settings::kBalancingBackoff);
}

base::Result<void> Service::SetBalanceGuardBalancingBackoff(const base::Duration& v) {
  return SetDuration(balanceguard::settings::kBalancingBackoff, v);
}

base::Duration Service::GetBalanceGuardOverloadBackoff() const {
  return GetDuration(balanceguard::settings::kOverloadBackoff);
}

base::Result<void> Service::SetBalanceGuardOverloadBackoff(const base::Duration& v) {
  return SetDuration(balanceguard::settings::kOverloadBackoff, v);
}

base::Duration Service::GetBalanceGuardPhaseChangeBackoff() const {
  return GetDuration(balanceguard::settings::kPhaseChangeBackoff);
}

base::Result<void> Service::SetBalanceGuardPhaseChangeBackoff(const base::Duration& v) {
  return SetDuration(balanceguard::settings::kPhaseChangeBackoff, v);
}

base::Duration Service::GetBalanceGuardPauseBackoff() const {
  return GetDuration(balanceguard::settings::kPauseBackoff);
}

base::Result<void> Service::SetBalanceGuardPauseBackoff(const base::Duration& v) {
  return SetDuration(balanceguard::settings::kPauseBackoff, v);
}

base::Duration Service::GetBalanceGuardInitialPauseInterval() const {
  return GetDuration(balanceguard::settings::kInitialPauseInterval);
}

base::Result<void> Service::SetBalanceGuardInitialPauseInterval(const base::Duration& v) {
  return SetDuration(balanceguard::settings::kInitialPauseInterval, v);
}

base::Duration Service::GetBalanceGuardGuardInterval() const {
  return GetDuration(balanceguard::settings::kGuardInterval);
}

base::Result<void> Service::SetBalanceGuardGuardInterval(const base::Duration& v) {
  return SetDuration(balanceguard::settings::kGuardInterval, v);
}

base::Duration Service::GetBalanceGuardReporterInterval() const {
  return GetDuration(balanceguard::settings::kReporterInterval);
}

base::Result<void> Service::SetBalanceGuardReporterInterval(const base::Duration& v) {
  return SetDuration(balanceguard::settings::kReporterInterval, v);
}

base::Duration Service::GetDeviceManagerPrimeIntegrityCheckInterval() const {
  return GetDuration(devicemanager::settings::kPrimeIntegrityCheckInterval);
}

base::Result<void> Service::SetDeviceManagerPrimeIntegrityCheckInterval(const base::Duration& v) {
  return SetDuration(devicemanager::settings::kPrimeIntegrityCheckInterval, v);
}

base::Duration Service::GetDeviceManagerStoreMeasurementRetention() const {
  return GetDuration(devicemanager::settings::kStoreMeasurementRetention);
}

base::Result<void> Service::SetDeviceManagerStoreMeasurementRetention(const base::Duration& v) {
  return SetDuration(devicemanager::settings::kStoreMeasurementRetention, v);
}

base::Duration Service::GetDeviceManagerStoreMaxPowerRefreshInterval() const {
  return GetDuration(devicemanager::settings::kStoreMaxPowerRefreshInterval);
}

base::Result<void> Service::SetDeviceManagerStoreMaxPowerRefreshInterval(const base::Duration& v) {
  return SetDuration(devicemanager::settings::kStoreMaxPowerRefreshInterval, v);
}

base::Duration Service::GetDeviceManagerManualControlBackoff() const {
  return GetDuration(devicemanager::settings::kManualControlBackoff);
}

base::Result<void> Service::SetDeviceManagerManualControlBackoff(const base::Duration& v) {
  return SetDuration(devicemanager::settings::kManualControlBackoff, v);
}

base::Duration Service::GetDeviceManagerAutoStartBackoff() const {
  return GetDuration(devicemanager::settings::kAutoStartBackoff);
}

base::Result<void> Service::SetDeviceManagerAutoStartBackoff(const base::Duration& v) {
  return SetDuration(devicemanager::settings::kAutoStartBackoff, v);
}

base::Duration Service::GetScheduleScheduleRetention() const {
  return GetDuration(schedule::settings::kScheduleRetention);
}

base::Result<void> Service::SetScheduleScheduleRetention(const base::Duration& v) {
  return SetDuration(schedule::settings::kScheduleRetention, v);
}

base::Duration Service::GetScheduleRecentScheduleRetention() const {
  return GetDuration(schedule::settings::kRecentScheduleRetention);
}

base::Result<void> Service::SetScheduleRecentScheduleRetention(const base::Duration& v) {
  return SetDuration(schedule::settings::kRecentScheduleRetention, v);
}

base::Duration Service::GetScheduleLogRetention() const {
  return GetDuration(schedule::settings::kLogRetention);
}

base::Result<void> Service::SetScheduleLogRetention(const base::Duration& v) {
  return SetDuration(schedule::settings::kLogRetention, v);
}

base::Duration Service::GetScheduleRecentLogRetention() const {
  return GetDuration(schedule::settings::kRecentLogRetention);
}

base::Result<void> Service::SetScheduleRecentLogRetention(const base::Duration& v) {
  return SetDuration(schedule::settings::kRecentLogRetention, v);
}

base::Duration Service::GetScheduleReporterInterval() const {
  return GetDuration(schedule::settings::kReporterInterval);
}

base::Result<void> Service::SetScheduleReporterInterval(const base::Duration& v) {
  return SetDuration(schedule::settings::kReporterInterval, v);
}

base::Duration Service::GetReporterInterval() const {
  return GetDuration(reporter::settings::kInterval);
}

base::Result<void> Service::SetReporterInterval(const base::Duration& v) {
  return SetDuration(reporter::settings::kInterval, v);
}

base::Duration Service::GetReporterTimeout() const {
  return GetDuration(reporter::settings::kTimeout);
}

base::Result<void> Service::SetReporterTimeout(const base::Duration& v) {
  return SetDuration(reporter::settings::kTimeout, v);
}

base::Duration Service::GetReporterJitter() const {
  return GetDuration(reporter::settings::kJitter);
}

base::Result<void> Service::SetReporterJitter(const base::Duration& v) {
  return SetDuration(reporter::settings::kJitter, v);
}

}  // namespace loadwarden::config
