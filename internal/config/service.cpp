/*
 * Keeps one record in memory and mirrors it to disk: getters copy out of it under a shared lock,
 * while the setters here go through Change, which edits, stamps and saves under one exclusive
 * lock. Load and Reset work on that same record through the storage. Parsing, JSON writing and
 * range warnings use copies, after the record's lock is released. Load has to come before any
 * getter that should see the files' values.
 */
#include "internal/config/service.h"

#include <chrono>
#include <mutex>
#include <set>
#include <utility>

#include "base/clock.h"
#include "base/duration/duration.h"
#include "base/log.h"
#include "brackenfold/config/default.h"

namespace loadwarden::config {

Service::Service(const std::string& configDir, const std::string& workDir, const base::Clock& clock)
    : clock_(clock) {
  // Assigns only the framework's part of the record; the service's own sections keep their member
  // defaults until Load.
  static_cast<brackenfold::config::Default&>(config_) =
      brackenfold::config::NewCanonicalDefault(workDir, configDir);
  // The storage works on config_ itself, not on a copy, which is why a later Load or Save needs no
  // record passed to it.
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

// Callers already hold the write lock, and lock_ is not recursive, so neither this nor anything it
// calls may take it again. The stamp is set before the write so that the file carries it; if the
// write fails, the new stamp stays in memory.
base::Result<void> Service::save() {
  config_.ConfiguredAt = clock_.Now().FormatRFC3339();
  return storage_->Save();
}

base::Duration Service::readDuration(const brackenfold::config::DurationSetting& row,
                                     const std::string& text) const {
  bool outOfRange = false;
  auto d = brackenfold::config::ReadDuration(row, text, &outOfRange);
  if (!outOfRange) return d;
  // Only a hand-edited file holds one (the routes refuse it); say so once for each value, since
  // the getters run on every guard cycle.
  const std::string key = row.Name();
  bool warn = false;
  {
    // Only the latest text is remembered for each setting. With "-5s" stored, the first read warns
    // and later ones stay silent; a change to "-10s" warns again, and so does a return to "-5s".
    std::lock_guard l(warnedLock_);
    auto [at, added] = warned_.try_emplace(key, text);
    warn = added || at->second != text;
    at->second = text;
  }
  // Logs after warnedLock_ is released, so other readers do not wait on the log.
  if (warn) {
    base::log::Warning(
        "config: stored duration is out of range, its fallback is used",
        {{"setting", key}, {"value", text}, {"fallback", base::FormatDuration(row.Fallback)}});
  }
  return d;
}

// ---- framework ----

std::string Service::GetLogLevel() const {
  return Read([](const Config& c) { return c.LogLevel; });
}

base::Result<void> Service::SetLogLevel(const std::string& v) {
  return Change([&](Config& c) { c.LogLevel = v; });
}

// ---- special rules ----

base::Time Service::GetLoadwardenEnabledLastChange() const {
  return Read([](const Config& c) { return c.Loadwarden.EnabledLastChangedAt; });
}

// The set sorts the ids and drops repeats: max guard [3, 1], price guard [3, 7] and balance guard
// [5, 3] give 1, 3, 5, 7. One read lock covers all three lists, so the union never mixes two
// states of the record.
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
  // The cast narrows the record to its sections, and the lambda's plain return type makes the copy
  // while the lock is still held.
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
  // One Change covers all four fields, so a single GetEnergyPriceConfig sees them all old or all
  // new; separate getter calls may still fall on either side of it.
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
    // A null list and an empty one both read as no device; [5, 3] reads as [5].
    if (!ids || ids->empty()) return std::vector<std::int64_t>{};
    return std::vector<std::int64_t>{ids->front()};
  });
}

base::Result<void> Service::SetBalanceGuardControlledDevices(
    const std::optional<std::vector<std::int64_t>>& v) {
  return Change([&](Config& c) { c.BalanceGuard.ControlledDevices = v; });
}

base::Time Service::GetReporterLastSendAt() const {
  // Copies the text out first, so parsing runs without the lock.
  auto text = Read([](const Config& c) { return c.Reporter.LastSentAt; });
  auto t = base::Time::ParseRFC3339(text);
  return t ? *t : base::Time{};
}

base::Result<void> Service::SetReporterLastSendAt(const base::Time& v) {
  // Formats before the lock is taken; moving the text is fine because Change runs the lambda
  // exactly once.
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

// Holds the whole device list and the durations as raw text, so it can differ from the named
// getters, which cut the list to one id and apply fallbacks.
BalanceGuardConfig Service::GetBalanceGuardConfig() const {
  return Read([](const Config& c) { return c.BalanceGuard; });
}

base::Result<std::string> Service::GetBalanceGuardConfigJSON() const {
  return base::json::Write(GetBalanceGuardConfig());
}

ScheduleConfig Service::GetScheduleConfig() const {
  return Read([](const Config& c) { return c.Schedule; });
}

// ---- rows a view names for want of the row's package ----

base::Duration Service::GetDeviceManagerPrimeIntegrityCheckInterval() const {
  return Get(devicemanager::settings::kPrimeIntegrityCheckInterval);
}

// Goes through the row instead of the field, so the row's own reading rules apply, as in the
// getters below.
bool Service::GetLoadwardenEnabled() const { return Get(loadwarden::settings::kEnabled); }

std::vector<std::int64_t> Service::GetMaxGuardControlledDevices() const {
  return Get(maxguard::settings::kControlledDevices);
}

std::vector<std::int64_t> Service::GetPriceGuardControlledDevices() const {
  return Get(priceguard::settings::kControlledDevices);
}

}  // namespace loadwarden::config
