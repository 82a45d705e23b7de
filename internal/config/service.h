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
// never written back. Every setting but three is declared once, as a row
// (brackenfold/config/setting.h: DurationSetting, or Setting<T> for a flag, a number, a text, a
// list or an object) in the `settings` namespace of the config_service.h of the package that
// reads it (the lowest one, when several do): its section and key, fallback, range or checks,
// whether a set is announced, and under which service and name its routes answer. The service
// reads and stores every row by its Get(row) and Set(row, v), one pair per value type for all its
// views; a view's named getters only name rows. A setter stores the value (a
// duration as its canonical text), stamps "configured_at" and saves; on a failed save the new
// value stays in memory and the error goes to the caller. Setters validate nothing: their routes
// do.
//
// Thread-safe: getters take the read lock, setters hold the write lock across the store and the
// whole save, so saves never interleave; the file storage's own lock nests inside. Values handed
// out stay valid: a setter replaces a list, a text or the tariff whole. Model() takes no lock and
// is for start-up only, before any other thread runs. The service owns its record; it must
// outlive every component that holds one of its views.
//
// Adding a setting: add its row to the `settings` namespace of the reading package's
// config_service.h, to that namespace's kDurations (in route order) for a duration or its
// kSettings otherwise; its key to the defaults file config/config.json; and its field to the
// section's record with its key in the section's Fields (internal/config/config.h; the
// "energy_price" record lives in internal/energyprice/config_service.h), which keep the file's and
// the reports' order; and, for a setting with routes, the row to its package's RouteRows call in
// routes.cpp, where the routes' order is kept. The row alone gives the rest: its getter and setter
// in every view (cfg.Get(row), cfg.Set(row, v); a view may name a row it reads with a one-line
// getter), the stored form and fallback, every test double's value from its fallback
// (brackenfold/config/testing/fake_settings.h), its routes' checks and texts, and the rows of the
// tests that check every row: the round trip under its own key (which fails with "config: no
// setting <section.key>" for a row the record lacks), the defaults file and a duration's
// fallbacks (service_test.cpp), and the route list (routing_test.cpp).
// A row of a value type no row had before also adds it to SettingTypes (config.h).
//
// The three without a row have rules of their own, written out here and in their routes:
// "enabled_last_changed_at", which every set of "enabled" stamps, and "last_sent_at" (points in
// time stored as text), and the balance guard's "controlled_devices" (only its first id counts,
// a null list stays null, and its set route keeps and checks only the first id).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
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

class Service final
    : public brackenfold::prime::observer::ConfigService,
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
      public brackenfold::root::Resetter,
      public brackenfold::config::ServeSettings<Service, ::loadwarden::config::SettingTypes> {
  // Qualified: inside the class every view's own SettingTypes would be found.
  using Serve = brackenfold::config::ServeSettings<Service, ::loadwarden::config::SettingTypes>;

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

  // ---- every row, for every view ----
  // Get(row) and Set(row, v) of each of SettingTypes: what the views' named getters answer.
  using Serve::Get;
  using Serve::Set;
  // The value under the row's section and key as the row reads it: for a duration, its stored
  // text parsed, the fallback for text that does not parse or a value out of the row's range
  // (with one warning per such value); for any other row, its value as stored, the fallback for a
  // stored zero or empty text.
  template <typename T>
  T GetRow(const brackenfold::config::Row<T>& row) const;
  // Stores `v` under the row's section and key (a duration as its canonical text) and saves;
  // "config: no setting <section.key>" for a row the record has no field of its type for. A set of
  // "enabled" also stamps "enabled_last_changed_at" with the clock's time, changed or not.
  template <typename T>
  base::Result<void> SetRow(const brackenfold::config::Row<T>& row, const T& v);

  // ---- framework ----
  std::string GetLogLevel() const;
  base::Result<void> SetLogLevel(const std::string& v);
  // The observer's view names the row of the device manager, which it does not include.
  base::Duration GetDeviceManagerPrimeIntegrityCheckInterval() const override;

  // ---- the views' specials: what is no row, or a row a view names for want of its package ----
  bool GetLoadwardenEnabled() const override;
  base::Time GetLoadwardenEnabledLastChange() const override;
  // Every id of the three guards' lists (the balance guard's whole list), ascending, each once.
  std::vector<std::int64_t> GetLoadwardenControlledDevices() const override;
  std::vector<std::int64_t> GetMaxGuardControlledDevices() const override;
  std::vector<std::int64_t> GetPriceGuardControlledDevices() const override;
  // At most the first stored id: the guard controls one charger.
  std::vector<std::int64_t> GetBalanceGuardControlledDevices() const override;
  // Stored unchanged: a null list stays null.
  base::Result<void> SetBalanceGuardControlledDevices(
      const std::optional<std::vector<std::int64_t>>& v) override;
  // The four settings of the energy price command in one save, so that the file never holds a
  // mix of old and new ones. A null tariff clears the manual tariff.
  base::Result<void> ConfigureEnergyPrice(
      const ampwise::price::DeliveryArea& area, const double& vatRate,
      const std::string& energyOperator,
      const std::optional<ampwise::price::EnergyTariff>& tariff) override;
  // The zero time when the stored text is not RFC 3339 (the empty text included).
  base::Time GetReporterLastSendAt() const override;
  // Stored with whole seconds in the time's own offset.
  base::Result<void> SetReporterLastSendAt(const base::Time& v) override;

  // ---- section copies, as stored ----
  ServiceConfig GetLoadwardenConfig() const;
  MaxGuardConfig GetMaxGuardConfig() const;
  PriceGuardConfig GetPriceGuardConfig() const;
  EnergyPriceConfig GetEnergyPriceConfig() const override;
  BalanceGuardConfig GetBalanceGuardConfig() const;
  ScheduleConfig GetScheduleConfig() const;
  // The copies above written as compact JSON.
  base::Result<std::string> GetLoadwardenConfigJSON() const override;
  base::Result<std::string> GetMaxGuardConfigJSON() const override;
  base::Result<std::string> GetPriceGuardConfigJSON() const override;
  base::Result<std::string> GetBalanceGuardConfigJSON() const override;

  // The names several views give one row, answered once.
  using energyprice::ConfigService::GetEnergyPriceDeliveryArea;
  using loadwarden::ConfigService::GetDeviceManagerStoreMaxPowerRefreshInterval;
  using loadwarden::ConfigService::GetDeviceManagerStoreMeasurementRetention;
  using loadwarden::ConfigService::GetLoadwardenDisableChargerPausing;
  using loadwarden::ConfigService::GetLoadwardenDisableChargerPhaseBalancing;

 private:
  // Holds the write lock across the save, so that two saves never interleave and the file always
  // holds one consistent record.
  template <typename F>
  base::Result<void> Change(F&& change) {
    std::unique_lock l(lock_);
    change(config_);
    return save();
  }
  template <typename F>
  auto Read(F&& read) const {
    std::shared_lock l(lock_);
    return read(static_cast<const Config&>(config_));
  }
  // The duration `text` stands for under `row`, with the warning for a value out of range.
  base::Duration readDuration(const brackenfold::config::DurationSetting& row,
                              const std::string& text) const;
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

template <typename T>
T Service::GetRow(const brackenfold::config::Row<T>& row) const {
  if constexpr (std::is_same_v<T, base::Duration>) {
    return readDuration(row, Read([&](const Config& c) {
                          const std::string* t = StoredField<std::string>(c, row.Section, row.Key);
                          return t ? *t : std::string();
                        }));
  } else {
    return row.Read(Read([&](const Config& c) {
      const T* stored = StoredField<T>(c, row.Section, row.Key);
      return stored ? *stored : T{};
    }));
  }
}

template <typename T>
base::Result<void> Service::SetRow(const brackenfold::config::Row<T>& row, const T& v) {
  constexpr bool kText = std::is_same_v<T, base::Duration>;
  using Stored = std::conditional_t<kText, std::string, T>;
  std::unique_lock l(lock_);
  Stored* stored = StoredField<Stored>(config_, row.Section, row.Key);
  if (!stored) return base::Fail("config: no setting {}", row.Name());
  if constexpr (kText) {
    *stored = brackenfold::config::StoredDuration(v);
  } else {
    *stored = v;
  }
  // The one rule no row carries: guarding's switch keeps when it was last set.
  if constexpr (std::is_same_v<T, bool>) {
    if (row.Section == loadwarden::settings::kEnabled.Section &&
        row.Key == loadwarden::settings::kEnabled.Key) {
      config_.Loadwarden.EnabledLastChangedAt = clock_.Now();
    }
  }
  return save();
}

// Shared by start-up, which keeps it for the whole process, and whatever holds it past that.
std::shared_ptr<Service> NewConfigService(const std::string& configDir, const std::string& workDir,
                                          const base::Clock& clock);

}  // namespace loadwarden::config
