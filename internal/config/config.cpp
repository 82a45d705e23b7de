/*
 * Replaces null lists in a loaded record with empty ones, flattens the packages' setting rows into
 * two lists, and maps the device manager's section onto the extractor's settings. Duration rows
 * share one type and fit a plain vector; the others differ by value type and go into a variant.
 * Both list builders return a new vector on each call.
 */
#include "internal/config/config.h"

#include <span>
#include <tuple>

#include "internal/balanceguard/config_service.h"
#include "internal/devicemanager/config_service.h"
#include "internal/energyprice/config_service.h"
#include "internal/loadwarden/config_service.h"
#include "internal/maxguard/config_service.h"
#include "internal/priceguard/config_service.h"
#include "internal/reporter/config_service.h"
#include "internal/schedule/config_service.h"

namespace loadwarden::config {

// The other seven lists of the document are plain vectors, which read a null as empty already.
void Config::Initialize() {
  // The check matters: emplace on an optional that already holds a list would throw its elements
  // away.
  if (!PriceGuard.ChargingSchedules) PriceGuard.ChargingSchedules.emplace();
  if (!BalanceGuard.ControlledDevices) BalanceGuard.ControlledDevices.emplace();
}

std::vector<brackenfold::config::DurationSetting> DurationSettings() {
  using Rows = std::span<const brackenfold::config::DurationSetting>;
  std::vector<brackenfold::config::DurationSetting> rows;
  // Spans let arrays of different lengths sit in one list; the order here is the order of the
  // result.
  for (Rows section :
       {Rows(loadwarden::settings::kDurations), Rows(maxguard::settings::kDurations),
        Rows(priceguard::settings::kDurations), Rows(energyprice::settings::kDurations),
        Rows(balanceguard::settings::kDurations), Rows(devicemanager::settings::kDurations),
        Rows(schedule::settings::kDurations), Rows(reporter::settings::kDurations)}) {
    rows.insert(rows.end(), section.begin(), section.end());
  }
  return rows;
}

std::vector<AnySetting> OtherSettings() {
  std::vector<AnySetting> rows;
  // Each section's rows differ in type, so a loop cannot walk them; the fold appends them one by
  // one, left to right.
  auto add = [&](const auto& section) {
    std::apply([&](const auto&... row) { (rows.emplace_back(row), ...); }, section);
  };
  add(loadwarden::settings::kSettings);
  add(maxguard::settings::kSettings);
  add(priceguard::settings::kSettings);
  add(energyprice::settings::kSettings);
  add(balanceguard::settings::kSettings);
  add(devicemanager::settings::kSettings);
  add(reporter::settings::kSettings);
  return rows;
}

devicemanager::ExtractorConfig ExtractorConfigOf(const DeviceManagerConfig& dm) {
  return {.Whitelist = dm.ExtractorWhitelist,
          .Modes = {.ThermostatUpModes = dm.ExtractorThermostatUpModes,
                    .ThermostatDownModes = dm.ExtractorThermostatDownModes,
                    .WaterHeaterUpModes = dm.ExtractorWaterHeaterUpModes,
                    .WaterHeaterDownModes = dm.ExtractorWaterHeaterDownModes}};
}

}  // namespace loadwarden::config
