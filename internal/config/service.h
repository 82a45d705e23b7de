#pragma once
// The configuration service: the one in-memory configuration of the process, loaded over the
// defaults file, read through getters that never fail and changed through setters that save the
// whole file at once.
//
//   auto cfg = config::NewConfigService(configDir, workDir, env);
//   if (auto r = cfg->Load(); !r) log::Fatal("failed to load configuration", {{"error", ...}});
//   cfg->Model().Initialize();
//   bootstrap::InitializeLogger(env, cfg->Model().LogFile, cfg->Model().LogLevel, ...);
//   auto observer = observer::New(client, events, *cfg, {"device"}, env);   // as its own view
//
// A getter returns the stored value, or its built-in fallback when the stored one is missing or
// does not parse, and, for a duration, when it is out of its row's range (negative; for
// "store_measurement_retention" not above zero), with one warning per such value; the fallback is
// never written back. Every setting but four is declared once, as a row
// (brackenfold/config/setting.h: DurationSetting, or Setting<T> for a flag, a number, a text, a
// list or an object) in the `settings` namespace of the config_service.h of the package that
// reads it (the lowest one, when several do): its section and key, fallback, range or checks,
// whether a set is announced, and under which service and name its routes answer; its getter and
// setter here read and store it by that row, its routes are made from it. A setter stores the
// value (a duration as its canonical text), stamps "configured_at" and saves; on a failed save the
// new value stays in memory and the error goes to the caller. Setters validate nothing: their
// routes do.
//
// Thread-safe: getters take the read lock, setters hold the write lock across the store and the
// whole save, so saves never interleave; the file storage's own lock nests inside. Values handed
// out stay valid: a setter replaces a list, a text or the tariff whole. Model() takes no lock and
// is for start-up only, before any other thread runs. The service owns its record; it must
// outlive every component that holds one of its views.
//
// Adding a setting: add its row to the `settings` namespace of the reading package's
// config_service.h, to that namespace's kDurations (in route order) for a duration or its
// kSettings otherwise, and its key to the defaults file config/config.json. The row alone gives
// the stored form and fallback (GetDuration and SetDuration, GetSetting and SetSetting), the get
// and set routes with their checks and texts (RouteDurationSettings or RouteSettings, one line in
// the package's routes.cpp) and the rows of the tests that check every row: the round trip under
// its own key and the defaults file (service_test.cpp) and the route list (routing_test.cpp).
// What a row does not give: the field in the section's record with its key in the section's
// Fields (internal/config/config.h; the "energy_price" record lives in
// internal/energyprice/config_service.h), the view's named getter and setter with their one-line
// overrides here and in service.cpp, and the field of the package's testing/ fake, starting at the
// row's fallback. A row of a type no row had before also needs its alternative in AnySetting
// (config.h) and its two explicit instantiations in service.cpp.
//
// The four without a row have rules of their own, written out here and in their routes: "enabled"
// (a row, but its setter also stamps "enabled_last_changed_at"), "enabled_last_changed_at" and
// "last_sent_at" (points in time stored as text), and the balance guard's "controlled_devices"
// (only its first id counts, a null list stays null, and its set route keeps and checks only the
// first id).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ampwise/price/tariff.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "brackenfold/config/setting.h"
#include "brackenfold/prime/observer/observer.h"
#include "brackenfold/root/service/service.h"
#include "brackenfold/storage/storage.h"
#include "internal/balanceguard/config_service.h"
#include "internal/balanceguard/sensitivity.h"
#include "internal/config/config.h"
#include "internal/devicemanager/extractor.h"
#include "internal/devicemanager/manager.h"
#include "internal/devicemanager/store.h"
#include "internal/energyprice/config_service.h"
#include "internal/loadwarden/config_service.h"
#include "internal/maxguard/config_service.h"
#include "internal/priceguard/charging_schedule.h"
#include "internal/priceguard/config_service.h"
#include "internal/reporter/config_service.h"
#include "internal/schedule/config_service.h"

namespace loadwarden::config {

class Service final : public brackenfold::prime::observer::ConfigService,
                      public devicemanager::ConfigService,
                      public devicemanager::ManagerConfigService,
                      public schedule::ConfigService,
                      public loadwarden::ConfigService,
                      public balanceguard::ConfigService,
                      public energyprice::ConfigService,
                      public priceguard::ConfigService,
                      public maxguard::ConfigService,
                      public reporter::ConfigService,
                      public reporter::configService,
                      public brackenfold::root::Resetter {
 public:
  // Data file "config.json" in `workDir` with its backup beside it, over the defaults file
  // "config.json" in `configDir`. Nothing is read yet. `clock` (the environment's wall clock in
  // the service) stamps the saves and the switches of guarding; it outlives the service.
  Service(const std::string& configDir, const std::string& workDir, const base::Clock& clock);

  // Lays the defaults file, then the data file (or its backup), over the record.
  base::Result<void> Load();
  // The record itself, without a lock: start-up only.
  Config& Model();
  // Removes the data file and its backup and lays the defaults over the record; the defaults
  // file stays.
  base::Result<void> Reset() override;
  // Saves the record as it is, without stamping "configured_at".
  base::Result<void> Save();

  // ---- durations, by their rows ----
  // The stored text of the row's section and key as the row reads it; a parsed value out of the
  // row's range gives its fallback with one warning per value. Every named duration getter below
  // answers this.
  base::Duration GetDuration(const brackenfold::config::DurationSetting& row) const;
  // Stores `v` as its canonical text under the row's section and key and saves; "config: no
  // setting <section.key>" for a row the record has no text for.
  base::Result<void> SetDuration(const brackenfold::config::DurationSetting& row, base::Duration v);

  // ---- flags, numbers and texts, by their rows ----
  // The value of the row's section and key as stored, or the row's fallback for a stored zero or
  // empty text. Every named getter of such a setting below answers this.
  template <typename T>
  T GetSetting(const brackenfold::config::Setting<T>& row) const;
  // Stores `v` under the row's section and key and saves; "config: no setting <section.key>" for a
  // row the record has no field of that type for.
  template <typename T>
  base::Result<void> SetSetting(const brackenfold::config::Setting<T>& row, const T& v);

  // ---- framework ----
  std::string GetLogLevel() const;
  base::Result<void> SetLogLevel(const std::string& v);

  // ---- loadwarden ----
  bool GetLoadwardenEnabled() const override;
  // Also stamps "enabled_last_changed_at" with its clock's time, also when the value
  // does not change.
  base::Result<void> SetLoadwardenEnabled(const bool& v) override;
  base::Time GetLoadwardenEnabledLastChange() const override;
  base::Duration GetLoadwardenGuardInterval() const override;
  base::Result<void> SetLoadwardenGuardInterval(const base::Duration& v) override;
  base::Duration GetLoadwardenReporterInterval() const override;
  base::Result<void> SetLoadwardenReporterInterval(const base::Duration& v) override;
  base::Duration GetLoadwardenExecutionCooldown() const override;
  base::Result<void> SetLoadwardenExecutionCooldown(const base::Duration& v) override;
  bool GetLoadwardenDisableChargerPhaseBalancing() const override;
  base::Result<void> SetLoadwardenDisableChargerPhaseBalancing(const bool& v) override;
  bool GetLoadwardenDisableChargerPausing() const override;
  base::Result<void> SetLoadwardenDisableChargerPausing(const bool& v) override;
  // Every id of the three guards' lists (the balance guard's whole list), ascending, each once.
  std::vector<std::int64_t> GetLoadwardenControlledDevices() const override;
  ServiceConfig GetLoadwardenConfig() const;
  // GetLoadwardenConfig written as compact JSON.
  base::Result<std::string> GetLoadwardenConfigJSON() const override;

  // ---- max_guard ----
  // The row's fallback when stored as 0.
  double GetMaxGuardHourlyEnergyLimit() const override;
  base::Result<void> SetMaxGuardHourlyEnergyLimit(const double& v) override;
  std::vector<std::int64_t> GetMaxGuardControlledDevices() const override;
  base::Result<void> SetMaxGuardControlledDevices(const std::vector<std::int64_t>& v) override;
  // The row's fallback when stored as 0.
  double GetMaxGuardSafetyBuffer() const override;
  base::Result<void> SetMaxGuardSafetyBuffer(const double& v) override;
  base::Duration GetMaxGuardScaleDownPeriod() const override;
  base::Result<void> SetMaxGuardScaleDownPeriod(const base::Duration& v) override;
  base::Duration GetMaxGuardGuardInterval() const override;
  base::Result<void> SetMaxGuardGuardInterval(const base::Duration& v) override;
  base::Duration GetMaxGuardPowerRefreshInterval() const override;
  base::Result<void> SetMaxGuardPowerRefreshInterval(const base::Duration& v) override;
  base::Duration GetMaxGuardTolerancePeriod() const override;
  base::Result<void> SetMaxGuardTolerancePeriod(const base::Duration& v) override;
  base::Duration GetMaxGuardMinimalTimeLeft() const override;
  base::Result<void> SetMaxGuardMinimalTimeLeft(const base::Duration& v) override;
  base::Duration GetMaxGuardReporterInterval() const override;
  base::Result<void> SetMaxGuardReporterInterval(const base::Duration& v) override;
  MaxGuardConfig GetMaxGuardConfig() const;
  // GetMaxGuardConfig written as compact JSON.
  base::Result<std::string> GetMaxGuardConfigJSON() const override;

  // ---- price_guard ----
  std::vector<std::int64_t> GetPriceGuardControlledDevices() const override;
  base::Result<void> SetPriceGuardControlledDevices(const std::vector<std::int64_t>& v) override;
  std::int64_t GetPriceGuardDemarcationPercentile() const override;
  base::Result<void> SetPriceGuardDemarcationPercentile(const std::int64_t& v) override;
  base::Duration GetPriceGuardGuardInterval() const override;
  base::Result<void> SetPriceGuardGuardInterval(const base::Duration& v) override;
  base::Duration GetPriceGuardReporterInterval() const override;
  base::Result<void> SetPriceGuardReporterInterval(const base::Duration& v) override;
  // As stored: a null list set by a command stays null.
  std::optional<priceguard::ChargingSchedules> GetPriceGuardChargingSchedules() const override;
  base::Result<void> SetPriceGuardChargingSchedules(
      const std::optional<priceguard::ChargingSchedules>& v) override;
  PriceGuardConfig GetPriceGuardConfig() const;
  // GetPriceGuardConfig written as compact JSON.
  base::Result<std::string> GetPriceGuardConfigJSON() const override;

  // ---- energy_price ----
  ampwise::price::DeliveryArea GetEnergyPriceDeliveryArea() const override;
  base::Result<void> SetEnergyPriceDeliveryArea(const ampwise::price::DeliveryArea& v) override;
  double GetEnergyPriceVatRate() const override;
  base::Result<void> SetEnergyPriceVatRate(const double& v) override;
  std::string GetEnergyPriceEnergyOperator() const override;
  base::Result<void> SetEnergyPriceEnergyOperator(const std::string& v) override;
  std::optional<ampwise::price::EnergyTariff> GetEnergyPriceManualTariff() const override;
  base::Result<void> SetEnergyPriceManualTariff(
      const std::optional<ampwise::price::EnergyTariff>& v) override;
  base::Duration GetEnergyPriceReportingInterval() const override;
  base::Result<void> SetEnergyPriceReportingInterval(const base::Duration& v) override;
  base::Duration GetEnergyPriceRefreshTimeout() const override;
  base::Result<void> SetEnergyPriceRefreshTimeout(const base::Duration& v) override;
  base::Duration GetEnergyPriceRefreshBackoff() const override;
  base::Result<void> SetEnergyPriceRefreshBackoff(const base::Duration& v) override;
  base::Duration GetEnergyPriceScheduleRetention() const override;
  base::Result<void> SetEnergyPriceScheduleRetention(const base::Duration& v) override;
  // The four settings of the energy price command in one save, so that the file never holds a
  // mix of old and new ones. A null tariff clears the manual tariff.
  base::Result<void> ConfigureEnergyPrice(
      const ampwise::price::DeliveryArea& area, const double& vatRate,
      const std::string& energyOperator,
      const std::optional<ampwise::price::EnergyTariff>& tariff) override;
  EnergyPriceConfig GetEnergyPriceConfig() const override;

  // ---- balance_guard ----
  // At most the first stored id: the guard controls one charger.
  std::vector<std::int64_t> GetBalanceGuardControlledDevices() const override;
  // Stored unchanged: a null list stays null.
  base::Result<void> SetBalanceGuardControlledDevices(
      const std::optional<std::vector<std::int64_t>>& v) override;
  std::int32_t GetBalanceGuardFuseLimit() const override;
  base::Result<void> SetBalanceGuardFuseLimit(const std::int32_t& v) override;
  // The row's fallback when stored empty; any other text as stored, also one Validate refuses.
  balanceguard::Sensitivity GetBalanceGuardSensitivity() const override;
  base::Result<void> SetBalanceGuardSensitivity(const balanceguard::Sensitivity& v) override;
  base::Duration GetBalanceGuardBalancingBackoff() const override;
  base::Result<void> SetBalanceGuardBalancingBackoff(const base::Duration& v) override;
  base::Duration GetBalanceGuardOverloadBackoff() const override;
  base::Result<void> SetBalanceGuardOverloadBackoff(const base::Duration& v) override;
  base::Duration GetBalanceGuardPhaseChangeBackoff() const override;
  base::Result<void> SetBalanceGuardPhaseChangeBackoff(const base::Duration& v) override;
  base::Duration GetBalanceGuardPauseBackoff() const override;
  base::Result<void> SetBalanceGuardPauseBackoff(const base::Duration& v) override;
  base::Duration GetBalanceGuardInitialPauseInterval() const override;
  base::Result<void> SetBalanceGuardInitialPauseInterval(const base::Duration& v) override;
  base::Duration GetBalanceGuardGuardInterval() const override;
  base::Result<void> SetBalanceGuardGuardInterval(const base::Duration& v) override;
  base::Duration GetBalanceGuardReporterInterval() const override;
  base::Result<void> SetBalanceGuardReporterInterval(const base::Duration& v) override;
  bool GetBalanceGuardReportInternals() const override;
  base::Result<void> SetBalanceGuardReportInternals(const bool& v) override;
  BalanceGuardConfig GetBalanceGuardConfig() const;
  base::Result<std::string> GetBalanceGuardConfigJSON() const override;

  // ---- device_manager ----
  base::Duration GetDeviceManagerPrimeIntegrityCheckInterval() const override;
  base::Result<void> SetDeviceManagerPrimeIntegrityCheckInterval(const base::Duration& v) override;
  base::Duration GetDeviceManagerStoreMeasurementRetention() const override;
  base::Result<void> SetDeviceManagerStoreMeasurementRetention(const base::Duration& v) override;
  base::Duration GetDeviceManagerStoreMaxPowerRefreshInterval() const override;
  base::Result<void> SetDeviceManagerStoreMaxPowerRefreshInterval(const base::Duration& v) override;
  devicemanager::ExtractorWhitelist GetDeviceManagerExtractorWhitelist() const override;
  base::Result<void> SetDeviceManagerExtractorWhitelist(
      const devicemanager::ExtractorWhitelist& v) override;
  std::vector<std::string> GetDeviceManagerExtractorThermostatUpModes() const override;
  base::Result<void> SetDeviceManagerExtractorThermostatUpModes(
      const std::vector<std::string>& v) override;
  std::vector<std::string> GetDeviceManagerExtractorThermostatDownModes() const override;
  base::Result<void> SetDeviceManagerExtractorThermostatDownModes(
      const std::vector<std::string>& v) override;
  std::vector<std::string> GetDeviceManagerExtractorWaterHeaterUpModes() const override;
  base::Result<void> SetDeviceManagerExtractorWaterHeaterUpModes(
      const std::vector<std::string>& v) override;
  std::vector<std::string> GetDeviceManagerExtractorWaterHeaterDownModes() const override;
  base::Result<void> SetDeviceManagerExtractorWaterHeaterDownModes(
      const std::vector<std::string>& v) override;
  base::Duration GetDeviceManagerManualControlBackoff() const override;
  base::Result<void> SetDeviceManagerManualControlBackoff(const base::Duration& v);
  base::Duration GetDeviceManagerAutoStartBackoff() const override;
  base::Result<void> SetDeviceManagerAutoStartBackoff(const base::Duration& v);

  // ---- schedule ----
  base::Duration GetScheduleScheduleRetention() const override;
  base::Result<void> SetScheduleScheduleRetention(const base::Duration& v) override;
  base::Duration GetScheduleRecentScheduleRetention() const override;
  base::Result<void> SetScheduleRecentScheduleRetention(const base::Duration& v) override;
  base::Duration GetScheduleLogRetention() const override;
  base::Result<void> SetScheduleLogRetention(const base::Duration& v) override;
  base::Duration GetScheduleRecentLogRetention() const override;
  base::Result<void> SetScheduleRecentLogRetention(const base::Duration& v) override;
  base::Duration GetScheduleReporterInterval() const override;
  base::Result<void> SetScheduleReporterInterval(const base::Duration& v) override;
  ScheduleConfig GetScheduleConfig() const;

  // ---- reporter ----
  base::Duration GetReporterInterval() const override;
  base::Result<void> SetReporterInterval(const base::Duration& v) override;
  base::Duration GetReporterTimeout() const override;
  base::Result<void> SetReporterTimeout(const base::Duration& v) override;
  base::Duration GetReporterJitter() const override;
  base::Result<void> SetReporterJitter(const base::Duration& v) override;
  // The zero time when the stored text is not RFC 3339 (the empty text included).
  base::Time GetReporterLastSendAt() const override;
  // Stored with whole seconds in the time's own offset.
  base::Result<void> SetReporterLastSendAt(const base::Time& v) override;
  // The row's fallback when stored as 0.
  std::int32_t GetReporterForceSendDays() const override;
  base::Result<void> SetReporterForceSendDays(const std::int32_t& v) override;

 private:
  template <typename F>
  base::Result<void> Change(F&& change);
  template <typename F>
  auto Read(F&& read) const;
  // Stamps "configured_at" and saves; the write lock is held.
  base::Result<void> save();

  const base::Clock& clock_;
  mutable std::shared_mutex lock_;
  Config config_;
  // The out-of-range duration text last warned about, by setting; inside no other lock.
  mutable std::mutex warnedLock_;
  mutable std::map<std::string, std::string> warned_;
  std::unique_ptr<brackenfold::storage::Storage<Config>> storage_;  // over config_
};

// Shared by start-up, which keeps it for the whole process, and whatever holds it past that.
std::shared_ptr<Service> NewConfigService(const std::string& configDir, const std::string& workDir,
                                          const base::Clock& clock);

}  // namespace loadwarden::config
