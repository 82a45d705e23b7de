#include "internal/config/service.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "base/duration/duration.h"
#include "base/log.h"
#include "brackenfold/config/default.h"

namespace loadwarden::config {

Service::Service(const std::string& configDir, const std::string& workDir) {
  static_cast<brackenfold::config::Default&>(config_) =
      brackenfold::config::NewCanonicalDefault(workDir, configDir);
  storage_ = brackenfold::config::NewCanonicalStorage(config_, workDir, configDir);
}

std::shared_ptr<Service> NewConfigService(const std::string& configDir,
                                          const std::string& workDir) {
  return std::make_shared<Service>(configDir, workDir);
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
  config_.ConfiguredAt = base::Now().FormatRFC3339();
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

// The file's name of `member` among the fields of `R`, "?" when it has none.
template <typename R, typename M>
std::string_view keyOf(M R::*member) {
  std::string_view key = "?";
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if constexpr (std::is_same_v<decltype(f.member), M R::*>)
                if (f.member == member) key = f.name;
            }(),
            ...);
      },
      base::json::Fields<R>::value);
  return key;
}

}  // namespace

template <typename S>
base::Duration Service::GetDuration(S ServiceConfig::*section, std::string S::*field,
                                    base::Duration fallback, Least least) const {
  auto text = Read([&](const Config& c) { return (c.*section).*field; });
  auto d = base::ParseDuration(text);
  if (!d) return fallback;
  const bool inRange =
      least == Least::kPositive ? *d > base::Duration::zero() : *d >= base::Duration::zero();
  if (inRange) return *d;
  // Only a hand-edited file holds one (the routes refuse it); say so once for each value, since
  // the getters run on every guard cycle.
  const std::string key = fmt::format("{}.{}", keyOf(section), keyOf(field));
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
        {{"setting", key}, {"value", text}, {"fallback", base::FormatDuration(fallback)}});
  }
  return fallback;
}

template <typename S>
base::Result<void> Service::SetDuration(S ServiceConfig::*section, std::string S::*field,
                                        base::Duration v) {
  auto text = base::FormatDuration(v);
  return Change([&](Config& c) { (c.*section).*field = std::move(text); });
}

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
    c.Loadwarden.EnabledLastChangedAt = base::Now();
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

double Service::GetMaxGuardHourlyEnergyLimit() const {
  double v = Read([](const Config& c) { return c.MaxGuard.HourlyEnergyLimit; });
  return v == 0 ? maxguard::kFallbackHourlyEnergyLimit : v;
}

base::Result<void> Service::SetMaxGuardHourlyEnergyLimit(const double& v) {
  return Change([&](Config& c) { c.MaxGuard.HourlyEnergyLimit = v; });
}

double Service::GetMaxGuardSafetyBuffer() const {
  double v = Read([](const Config& c) { return c.MaxGuard.SafetyBuffer; });
  return v == 0 ? maxguard::kFallbackSafetyBuffer : v;
}

base::Result<void> Service::SetMaxGuardSafetyBuffer(const double& v) {
  return Change([&](Config& c) { c.MaxGuard.SafetyBuffer = v; });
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

balanceguard::Sensitivity Service::GetBalanceGuardSensitivity() const {
  auto s = Read([](const Config& c) { return c.BalanceGuard.Sensitivity; });
  return s.Empty() ? balanceguard::Sensitivity(std::string(balanceguard::kFallbackSensitivity)) : s;
}

base::Result<void> Service::SetBalanceGuardSensitivity(const balanceguard::Sensitivity& v) {
  return Change([&](Config& c) { c.BalanceGuard.Sensitivity = v; });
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

std::int32_t Service::GetReporterForceSendDays() const {
  auto v = Read([](const Config& c) { return c.Reporter.ForceSendDays; });
  return v == 0 ? reporter::kFallbackForceSendDays : v;
}

base::Result<void> Service::SetReporterForceSendDays(const std::int32_t& v) {
  return Change([&](Config& c) { c.Reporter.ForceSendDays = v; });
}

// ---- settings as stored ----

bool Service::GetLoadwardenEnabled() const {
  return Read([](const Config& c) { return c.Loadwarden.Enabled; });
}

bool Service::GetLoadwardenDisableChargerPhaseBalancing() const {
  return Read([](const Config& c) { return c.Loadwarden.DisableChargerPhaseBalancing; });
}

base::Result<void> Service::SetLoadwardenDisableChargerPhaseBalancing(const bool& v) {
  return Change([&](Config& c) { c.Loadwarden.DisableChargerPhaseBalancing = v; });
}

bool Service::GetLoadwardenDisableChargerPausing() const {
  return Read([](const Config& c) { return c.Loadwarden.DisableChargerPausing; });
}

base::Result<void> Service::SetLoadwardenDisableChargerPausing(const bool& v) {
  return Change([&](Config& c) { c.Loadwarden.DisableChargerPausing = v; });
}

std::int64_t Service::GetPriceGuardDemarcationPercentile() const {
  return Read([](const Config& c) { return c.PriceGuard.DemarcationPercentile; });
}

base::Result<void> Service::SetPriceGuardDemarcationPercentile(const std::int64_t& v) {
  return Change([&](Config& c) { c.PriceGuard.DemarcationPercentile = v; });
}

std::optional<priceguard::ChargingSchedules> Service::GetPriceGuardChargingSchedules() const {
  return Read([](const Config& c) { return c.PriceGuard.ChargingSchedules; });
}

base::Result<void> Service::SetPriceGuardChargingSchedules(
    const std::optional<priceguard::ChargingSchedules>& v) {
  return Change([&](Config& c) { c.PriceGuard.ChargingSchedules = v; });
}

ampwise::price::DeliveryArea Service::GetEnergyPriceDeliveryArea() const {
  return Read([](const Config& c) { return c.EnergyPrice.DeliveryArea; });
}

base::Result<void> Service::SetEnergyPriceDeliveryArea(const ampwise::price::DeliveryArea& v) {
  return Change([&](Config& c) { c.EnergyPrice.DeliveryArea = v; });
}

double Service::GetEnergyPriceVatRate() const {
  return Read([](const Config& c) { return c.EnergyPrice.VatRate; });
}

base::Result<void> Service::SetEnergyPriceVatRate(const double& v) {
  return Change([&](Config& c) { c.EnergyPrice.VatRate = v; });
}

std::string Service::GetEnergyPriceEnergyOperator() const {
  return Read([](const Config& c) { return c.EnergyPrice.EnergyOperator; });
}

base::Result<void> Service::SetEnergyPriceEnergyOperator(const std::string& v) {
  return Change([&](Config& c) { c.EnergyPrice.EnergyOperator = v; });
}

std::optional<ampwise::price::EnergyTariff> Service::GetEnergyPriceManualTariff() const {
  return Read([](const Config& c) { return c.EnergyPrice.ManualTariff; });
}

base::Result<void> Service::SetEnergyPriceManualTariff(
    const std::optional<ampwise::price::EnergyTariff>& v) {
  return Change([&](Config& c) { c.EnergyPrice.ManualTariff = v; });
}

std::int32_t Service::GetBalanceGuardFuseLimit() const {
  return Read([](const Config& c) { return c.BalanceGuard.FuseLimit; });
}

base::Result<void> Service::SetBalanceGuardFuseLimit(const std::int32_t& v) {
  return Change([&](Config& c) { c.BalanceGuard.FuseLimit = v; });
}

bool Service::GetBalanceGuardReportInternals() const {
  return Read([](const Config& c) { return c.BalanceGuard.ReportInternals; });
}

base::Result<void> Service::SetBalanceGuardReportInternals(const bool& v) {
  return Change([&](Config& c) { c.BalanceGuard.ReportInternals = v; });
}

devicemanager::ExtractorWhitelist Service::GetDeviceManagerExtractorWhitelist() const {
  return Read([](const Config& c) { return c.DeviceManager.ExtractorWhitelist; });
}

base::Result<void> Service::SetDeviceManagerExtractorWhitelist(
    const devicemanager::ExtractorWhitelist& v) {
  return Change([&](Config& c) { c.DeviceManager.ExtractorWhitelist = v; });
}

std::vector<std::string> Service::GetDeviceManagerExtractorThermostatUpModes() const {
  return Read([](const Config& c) { return c.DeviceManager.ExtractorThermostatUpModes; });
}

base::Result<void> Service::SetDeviceManagerExtractorThermostatUpModes(
    const std::vector<std::string>& v) {
  return Change([&](Config& c) { c.DeviceManager.ExtractorThermostatUpModes = v; });
}

std::vector<std::string> Service::GetDeviceManagerExtractorThermostatDownModes() const {
  return Read([](const Config& c) { return c.DeviceManager.ExtractorThermostatDownModes; });
}

base::Result<void> Service::SetDeviceManagerExtractorThermostatDownModes(
    const std::vector<std::string>& v) {
  return Change([&](Config& c) { c.DeviceManager.ExtractorThermostatDownModes = v; });
}

std::vector<std::string> Service::GetDeviceManagerExtractorWaterHeaterUpModes() const {
  return Read([](const Config& c) { return c.DeviceManager.ExtractorWaterHeaterUpModes; });
}

base::Result<void> Service::SetDeviceManagerExtractorWaterHeaterUpModes(
    const std::vector<std::string>& v) {
  return Change([&](Config& c) { c.DeviceManager.ExtractorWaterHeaterUpModes = v; });
}

std::vector<std::string> Service::GetDeviceManagerExtractorWaterHeaterDownModes() const {
  return Read([](const Config& c) { return c.DeviceManager.ExtractorWaterHeaterDownModes; });
}

base::Result<void> Service::SetDeviceManagerExtractorWaterHeaterDownModes(
    const std::vector<std::string>& v) {
  return Change([&](Config& c) { c.DeviceManager.ExtractorWaterHeaterDownModes = v; });
}

std::vector<std::int64_t> Service::GetMaxGuardControlledDevices() const {
  return Read([](const Config& c) { return c.MaxGuard.ControlledDevices; });
}

base::Result<void> Service::SetMaxGuardControlledDevices(const std::vector<std::int64_t>& v) {
  return Change([&](Config& c) { c.MaxGuard.ControlledDevices = v; });
}

std::vector<std::int64_t> Service::GetPriceGuardControlledDevices() const {
  return Read([](const Config& c) { return c.PriceGuard.ControlledDevices; });
}

base::Result<void> Service::SetPriceGuardControlledDevices(const std::vector<std::int64_t>& v) {
  return Change([&](Config& c) { c.PriceGuard.ControlledDevices = v; });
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

// ---- durations ----

base::Duration Service::GetLoadwardenGuardInterval() const {
  return GetDuration(&ServiceConfig::Loadwarden, &LoadwardenConfig::GuardInterval,
                     loadwarden::kFallbackGuardInterval);
}

base::Result<void> Service::SetLoadwardenGuardInterval(const base::Duration& v) {
  return SetDuration(&ServiceConfig::Loadwarden, &LoadwardenConfig::GuardInterval, v);
}

base::Duration Service::GetLoadwardenReporterInterval() const {
  return GetDuration(&ServiceConfig::Loadwarden, &LoadwardenConfig::ReporterInterval,
                     loadwarden::kFallbackReporterInterval);
}

base::Result<void> Service::SetLoadwardenReporterInterval(const base::Duration& v) {
  return SetDuration(&ServiceConfig::Loadwarden, &LoadwardenConfig::ReporterInterval, v);
}

base::Duration Service::GetLoadwardenExecutionCooldown() const {
  return GetDuration(&ServiceConfig::Loadwarden, &LoadwardenConfig::ExecutionCooldown,
                     loadwarden::kFallbackExecutionCooldown);
}

base::Result<void> Service::SetLoadwardenExecutionCooldown(const base::Duration& v) {
  return SetDuration(&ServiceConfig::Loadwarden, &LoadwardenConfig::ExecutionCooldown, v);
}

base::Duration Service::GetMaxGuardScaleDownPeriod() const {
  return GetDuration(&ServiceConfig::MaxGuard, &MaxGuardConfig::ScaleDownPeriod,
                     maxguard::kFallbackScaleDownPeriod);
}

base::Result<void> Service::SetMaxGuardScaleDownPeriod(const base::Duration& v) {
  return SetDuration(&ServiceConfig::MaxGuard, &MaxGuardConfig::ScaleDownPeriod, v);
}

base::Duration Service::GetMaxGuardGuardInterval() const {
  return GetDuration(&ServiceConfig::MaxGuard, &MaxGuardConfig::GuardInterval,
                     maxguard::kFallbackGuardInterval);
}

base::Result<void> Service::SetMaxGuardGuardInterval(const base::Duration& v) {
  return SetDuration(&ServiceConfig::MaxGuard, &MaxGuardConfig::GuardInterval, v);
}

base::Duration Service::GetMaxGuardPowerRefreshInterval() const {
  return GetDuration(&ServiceConfig::MaxGuard, &MaxGuardConfig::PowerRefreshInterval,
                     maxguard::kFallbackPowerRefreshInterval);
}

base::Result<void> Service::SetMaxGuardPowerRefreshInterval(const base::Duration& v) {
  return SetDuration(&ServiceConfig::MaxGuard, &MaxGuardConfig::PowerRefreshInterval, v);
}

base::Duration Service::GetMaxGuardTolerancePeriod() const {
  return GetDuration(&ServiceConfig::MaxGuard, &MaxGuardConfig::TolerancePeriod,
                     maxguard::kFallbackTolerancePeriod);
}

base::Result<void> Service::SetMaxGuardTolerancePeriod(const base::Duration& v) {
  return SetDuration(&ServiceConfig::MaxGuard, &MaxGuardConfig::TolerancePeriod, v);
}

base::Duration Service::GetMaxGuardMinimalTimeLeft() const {
  return GetDuration(&ServiceConfig::MaxGuard, &MaxGuardConfig::MinimalTimeLeft,
                     maxguard::kFallbackMinimalTimeLeft);
}

base::Result<void> Service::SetMaxGuardMinimalTimeLeft(const base::Duration& v) {
  return SetDuration(&ServiceConfig::MaxGuard, &MaxGuardConfig::MinimalTimeLeft, v);
}

base::Duration Service::GetMaxGuardReporterInterval() const {
  return GetDuration(&ServiceConfig::MaxGuard, &MaxGuardConfig::ReporterInterval,
                     maxguard::kFallbackReporterInterval);
}

base::Result<void> Service::SetMaxGuardReporterInterval(const base::Duration& v) {
  return SetDuration(&ServiceConfig::MaxGuard, &MaxGuardConfig::ReporterInterval, v);
}

base::Duration Service::GetPriceGuardGuardInterval() const {
  return GetDuration(&ServiceConfig::PriceGuard, &PriceGuardConfig::GuardInterval,
                     priceguard::kFallbackGuardInterval);
}

base::Result<void> Service::SetPriceGuardGuardInterval(const base::Duration& v) {
  return SetDuration(&ServiceConfig::PriceGuard, &PriceGuardConfig::GuardInterval, v);
}

base::Duration Service::GetPriceGuardReporterInterval() const {
  return GetDuration(&ServiceConfig::PriceGuard, &PriceGuardConfig::ReporterInterval,
                     priceguard::kFallbackReporterInterval);
}

base::Result<void> Service::SetPriceGuardReporterInterval(const base::Duration& v) {
  return SetDuration(&ServiceConfig::PriceGuard, &PriceGuardConfig::ReporterInterval, v);
}

base::Duration Service::GetEnergyPriceReportingInterval() const {
  return GetDuration(&ServiceConfig::EnergyPrice, &EnergyPriceConfig::ReportingInterval,
                     energyprice::kFallbackReportingInterval);
}

base::Result<void> Service::SetEnergyPriceReportingInterval(const base::Duration& v) {
  return SetDuration(&ServiceConfig::EnergyPrice, &EnergyPriceConfig::ReportingInterval, v);
}

base::Duration Service::GetEnergyPriceRefreshTimeout() const {
  return GetDuration(&ServiceConfig::EnergyPrice, &EnergyPriceConfig::RefreshTimeout,
                     energyprice::kFallbackRefreshTimeout);
}

base::Result<void> Service::SetEnergyPriceRefreshTimeout(const base::Duration& v) {
  return SetDuration(&ServiceConfig::EnergyPrice, &EnergyPriceConfig::RefreshTimeout, v);
}

base::Duration Service::GetEnergyPriceRefreshBackoff() const {
  return GetDuration(&ServiceConfig::EnergyPrice, &EnergyPriceConfig::RefreshBackoff,
                     energyprice::kFallbackRefreshBackoff);
}

base::Result<void> Service::SetEnergyPriceRefreshBackoff(const base::Duration& v) {
  return SetDuration(&ServiceConfig::EnergyPrice, &EnergyPriceConfig::RefreshBackoff, v);
}

base::Duration Service::GetEnergyPriceScheduleRetention() const {
  return GetDuration(&ServiceConfig::EnergyPrice, &EnergyPriceConfig::ScheduleRetention,
                     energyprice::kFallbackScheduleRetention);
}

base::Result<void> Service::SetEnergyPriceScheduleRetention(const base::Duration& v) {
  return SetDuration(&ServiceConfig::EnergyPrice, &EnergyPriceConfig::ScheduleRetention, v);
}

base::Duration Service::GetBalanceGuardBalancingBackoff() const {
  return GetDuration(&ServiceConfig::BalanceGuard, &BalanceGuardConfig::BalancingBackoff,
                     balanceguard::kFallbackBalancingBackoff);
}

base::Result<void> Service::SetBalanceGuardBalancingBackoff(const base::Duration& v) {
  return SetDuration(&ServiceConfig::BalanceGuard, &BalanceGuardConfig::BalancingBackoff, v);
}

base::Duration Service::GetBalanceGuardOverloadBackoff() const {
  return GetDuration(&ServiceConfig::BalanceGuard, &BalanceGuardConfig::OverloadBackoff,
                     balanceguard::kFallbackOverloadBackoff);
}

base::Result<void> Service::SetBalanceGuardOverloadBackoff(const base::Duration& v) {
  return SetDuration(&ServiceConfig::BalanceGuard, &BalanceGuardConfig::OverloadBackoff, v);
}

base::Duration Service::GetBalanceGuardPhaseChangeBackoff() const {
  return GetDuration(&ServiceConfig::BalanceGuard, &BalanceGuardConfig::PhaseChangeBackoff,
                     balanceguard::kFallbackPhaseChangeBackoff);
}

base::Result<void> Service::SetBalanceGuardPhaseChangeBackoff(const base::Duration& v) {
  return SetDuration(&ServiceConfig::BalanceGuard, &BalanceGuardConfig::PhaseChangeBackoff, v);
}

base::Duration Service::GetBalanceGuardPauseBackoff() const {
  return GetDuration(&ServiceConfig::BalanceGuard, &BalanceGuardConfig::PauseBackoff,
                     balanceguard::kFallbackPauseBackoff);
}

base::Result<void> Service::SetBalanceGuardPauseBackoff(const base::Duration& v) {
  return SetDuration(&ServiceConfig::BalanceGuard, &BalanceGuardConfig::PauseBackoff, v);
}

base::Duration Service::GetBalanceGuardInitialPauseInterval() const {
  return GetDuration(&ServiceConfig::BalanceGuard, &BalanceGuardConfig::InitialPauseInterval,
                     balanceguard::kFallbackInitialPauseInterval);
}

base::Result<void> Service::SetBalanceGuardInitialPauseInterval(const base::Duration& v) {
  return SetDuration(&ServiceConfig::BalanceGuard, &BalanceGuardConfig::InitialPauseInterval, v);
}

base::Duration Service::GetBalanceGuardGuardInterval() const {
  return GetDuration(&ServiceConfig::BalanceGuard, &BalanceGuardConfig::GuardInterval,
                     balanceguard::kFallbackGuardInterval);
}

base::Result<void> Service::SetBalanceGuardGuardInterval(const base::Duration& v) {
  return SetDuration(&ServiceConfig::BalanceGuard, &BalanceGuardConfig::GuardInterval, v);
}

base::Duration Service::GetBalanceGuardReporterInterval() const {
  return GetDuration(&ServiceConfig::BalanceGuard, &BalanceGuardConfig::ReporterInterval,
                     balanceguard::kFallbackReporterInterval);
}

base::Result<void> Service::SetBalanceGuardReporterInterval(const base::Duration& v) {
  return SetDuration(&ServiceConfig::BalanceGuard, &BalanceGuardConfig::ReporterInterval, v);
}

base::Duration Service::GetDeviceManagerPrimeIntegrityCheckInterval() const {
  return GetDuration(&ServiceConfig::DeviceManager,
                     &DeviceManagerConfig::PrimeIntegrityCheckInterval,
                     brackenfold::prime::observer::kFallbackIntegrityInterval);
}

base::Result<void> Service::SetDeviceManagerPrimeIntegrityCheckInterval(const base::Duration& v) {
  return SetDuration(&ServiceConfig::DeviceManager,
                     &DeviceManagerConfig::PrimeIntegrityCheckInterval, v);
}

base::Duration Service::GetDeviceManagerStoreMeasurementRetention() const {
  // An empty retention would empty every measurement series as each point comes in.
  return GetDuration(&ServiceConfig::DeviceManager, &DeviceManagerConfig::StoreMeasurementRetention,
                     devicemanager::kFallbackStoreMeasurementRetention, Least::kPositive);
}

base::Result<void> Service::SetDeviceManagerStoreMeasurementRetention(const base::Duration& v) {
  return SetDuration(&ServiceConfig::DeviceManager, &DeviceManagerConfig::StoreMeasurementRetention,
                     v);
}

base::Duration Service::GetDeviceManagerStoreMaxPowerRefreshInterval() const {
  return GetDuration(&ServiceConfig::DeviceManager,
                     &DeviceManagerConfig::StoreMaxPowerRefreshInterval,
                     devicemanager::kFallbackStoreMaxPowerRefreshInterval);
}

base::Result<void> Service::SetDeviceManagerStoreMaxPowerRefreshInterval(const base::Duration& v) {
  return SetDuration(&ServiceConfig::DeviceManager,
                     &DeviceManagerConfig::StoreMaxPowerRefreshInterval, v);
}

base::Duration Service::GetDeviceManagerManualControlBackoff() const {
  return GetDuration(&ServiceConfig::DeviceManager, &DeviceManagerConfig::ManualControlBackoff,
                     devicemanager::kFallbackManualControlBackoff);
}

base::Result<void> Service::SetDeviceManagerManualControlBackoff(const base::Duration& v) {
  return SetDuration(&ServiceConfig::DeviceManager, &DeviceManagerConfig::ManualControlBackoff, v);
}

base::Duration Service::GetDeviceManagerAutoStartBackoff() const {
  return GetDuration(&ServiceConfig::DeviceManager, &DeviceManagerConfig::AutoStartBackoff,
                     devicemanager::kFallbackAutoStartBackoff);
}

base::Result<void> Service::SetDeviceManagerAutoStartBackoff(const base::Duration& v) {
  return SetDuration(&ServiceConfig::DeviceManager, &DeviceManagerConfig::AutoStartBackoff, v);
}

base::Duration Service::GetScheduleScheduleRetention() const {
  return GetDuration(&ServiceConfig::Schedule, &ScheduleConfig::ScheduleRetention,
                     schedule::kFallbackScheduleRetention);
}

base::Result<void> Service::SetScheduleScheduleRetention(const base::Duration& v) {
  return SetDuration(&ServiceConfig::Schedule, &ScheduleConfig::ScheduleRetention, v);
}

base::Duration Service::GetScheduleRecentScheduleRetention() const {
  return GetDuration(&ServiceConfig::Schedule, &ScheduleConfig::RecentScheduleRetention,
                     schedule::kFallbackRecentScheduleRetention);
}

base::Result<void> Service::SetScheduleRecentScheduleRetention(const base::Duration& v) {
  return SetDuration(&ServiceConfig::Schedule, &ScheduleConfig::RecentScheduleRetention, v);
}

base::Duration Service::GetScheduleLogRetention() const {
  return GetDuration(&ServiceConfig::Schedule, &ScheduleConfig::LogRetention,
                     schedule::kFallbackLogRetention);
}

base::Result<void> Service::SetScheduleLogRetention(const base::Duration& v) {
  return SetDuration(&ServiceConfig::Schedule, &ScheduleConfig::LogRetention, v);
}

base::Duration Service::GetScheduleRecentLogRetention() const {
  return GetDuration(&ServiceConfig::Schedule, &ScheduleConfig::RecentLogRetention,
                     schedule::kFallbackRecentLogRetention);
}

base::Result<void> Service::SetScheduleRecentLogRetention(const base::Duration& v) {
  return SetDuration(&ServiceConfig::Schedule, &ScheduleConfig::RecentLogRetention, v);
}

base::Duration Service::GetScheduleReporterInterval() const {
  return GetDuration(&ServiceConfig::Schedule, &ScheduleConfig::ReporterInterval,
                     schedule::kFallbackReporterInterval);
}

base::Result<void> Service::SetScheduleReporterInterval(const base::Duration& v) {
  return SetDuration(&ServiceConfig::Schedule, &ScheduleConfig::ReporterInterval, v);
}

base::Duration Service::GetReporterInterval() const {
  return GetDuration(&ServiceConfig::Reporter, &ReporterConfig::Interval,
                     reporter::kFallbackInterval);
}

base::Result<void> Service::SetReporterInterval(const base::Duration& v) {
  return SetDuration(&ServiceConfig::Reporter, &ReporterConfig::Interval, v);
}

base::Duration Service::GetReporterTimeout() const {
  return GetDuration(&ServiceConfig::Reporter, &ReporterConfig::Timeout,
                     reporter::kFallbackTimeout);
}

base::Result<void> Service::SetReporterTimeout(const base::Duration& v) {
  return SetDuration(&ServiceConfig::Reporter, &ReporterConfig::Timeout, v);
}

base::Duration Service::GetReporterJitter() const {
  return GetDuration(&ServiceConfig::Reporter, &ReporterConfig::Jitter, reporter::kFallbackJitter);
}

base::Result<void> Service::SetReporterJitter(const base::Duration& v) {
  return SetDuration(&ServiceConfig::Reporter, &ReporterConfig::Jitter, v);
}

}  // namespace loadwarden::config
