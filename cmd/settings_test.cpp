/*
 * Tests the load with real files in temporary directories, and the getters with records built in
 * memory. The load tests go through LoadConfig, then read the result directly, through a Settings
 * and through ExtractorConfigOf. The duration test skips the files and runs each getter against
 * one shared table of texts, so the getters are held to the same parsing rules and differ only in
 * their fallbacks.
 */
#include "cmd/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "brackenfold/database/testing/temp_dir.h"

namespace loadwarden::cmd {
namespace {

using namespace std::chrono_literals;
using brackenfold::database::testing::TempDir;
using brackenfold::database::testing::WriteFile;

TEST(LoadConfig, LaysTheDataFileOverTheDefaultsKeyByKey) {
  TempDir config, work;
  WriteFile(config.File("config.json"), R"({
    "mqtt_server_uri": "tcp://127.0.0.1:1883",
    "influx_db_url": "http://127.0.0.1:8086", "influx_db_user": "lw", "influx_db_password": "a",
    "device_manager": {
      "prime_integrity_check_interval": "12h0m0s",
      "store_measurement_retention": "2h0m0s",
      "extractor_whitelist_v6": [
        {"adapter": "zigbee", "product_hashes": ["h1"]}, {"adapter": "zwave-ad"}],
      "extractor_thermostat_up_modes": ["heat"],
      "extractor_thermostat_down_modes_v3": ["eco", "off"],
      "extractor_water_heater_up_modes": ["normal"],
      "extractor_water_heater_down_modes": null,
      "manual_control_backoff": "1m0s"
    }})");
  // Only what differs; a malformed duration does not stop the load.
  WriteFile(work.File("config.json"), R"({
    "influx_db_password": "b",
    "device_manager": {
      "store_measurement_retention": "90m",
      "store_max_power_refresh_interval": "soon",
      "extractor_thermostat_down_modes_v3": ["off"]
    }})");

  auto loaded = LoadConfig(work.path(), config.path());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // Neither file holds the two directories; they come from LoadConfig's arguments and must survive
  // the load.
  EXPECT_EQ(loaded->WorkDir, work.path());
  EXPECT_EQ(loaded->ConfigDir, config.path());
  EXPECT_EQ(loaded->MQTTServerURI, "tcp://127.0.0.1:1883");
  EXPECT_EQ(loaded->InfluxDBURL, "http://127.0.0.1:8086");
  EXPECT_EQ(loaded->InfluxDBUsername, "lw");
  EXPECT_EQ(loaded->InfluxDBPassword, "b");

  // Settings takes its record by value, so this copies it and `loaded` can still be read below.
  Settings settings(*loaded);
  EXPECT_EQ(settings.GetDeviceManagerPrimeIntegrityCheckInterval(), 12h);
  EXPECT_EQ(settings.GetDeviceManagerStoreMeasurementRetention(), 90min);
  // "soon" is present but malformed, so this is the 24 h fallback; auto_start_backoff below stands
  // in neither file and falls back to 30 s.
  EXPECT_EQ(settings.GetDeviceManagerStoreMaxPowerRefreshInterval(), 24h);
  EXPECT_EQ(settings.GetDeviceManagerManualControlBackoff(), 1min);
  EXPECT_EQ(settings.GetDeviceManagerAutoStartBackoff(), 30s);
  // Lists are replaced whole, not merged: ["eco", "off"] under ["off"] gives ["off"]. A null list
  // and an entry without product_hashes both come out empty.
  EXPECT_EQ(ExtractorConfigOf(loaded->DeviceManager),
            (devicemanager::ExtractorConfig{
                .Whitelist = {{.Adapter = "zigbee", .ProductHashes = {"h1"}},
                              {.Adapter = "zwave-ad"}},
                .Modes = {.ThermostatUpModes = {"heat"},
                          .ThermostatDownModes = {"off"},
                          .WaterHeaterUpModes = {"normal"},
                          .WaterHeaterDownModes = {}}}));
}

TEST(LoadConfig, FailsWithoutEitherFile) {
  TempDir config, work;
  auto loaded = LoadConfig(work.path(), config.path());
  ASSERT_FALSE(loaded);
  // Only the start of the text is compared, since the paths after it change with the temporary
  // directories.
  EXPECT_THAT(loaded.error().Text(),
              ::testing::StartsWith("storage: no configuration files were found at paths: "));
}

TEST(Settings, DurationsAsStoredOrTheirFallback) {
  struct Getter {
    std::string_view name;
    std::string DeviceManagerConfig::*field;
    // Holds a pointer to a const member function; calling it with a Settings runs that getter on
    // the object.
    std::function<base::Duration(const Settings&)> get;
    base::Duration fallback;
  };
  const std::vector<Getter> getters = {
      {"prime_integrity_check_interval", &DeviceManagerConfig::PrimeIntegrityCheckInterval,
       &Settings::GetDeviceManagerPrimeIntegrityCheckInterval, 24h},
      {"store_measurement_retention", &DeviceManagerConfig::StoreMeasurementRetention,
       &Settings::GetDeviceManagerStoreMeasurementRetention, 24h},
      {"store_max_power_refresh_interval", &DeviceManagerConfig::StoreMaxPowerRefreshInterval,
       &Settings::GetDeviceManagerStoreMaxPowerRefreshInterval, 24h},
      {"manual_control_backoff", &DeviceManagerConfig::ManualControlBackoff,
       &Settings::GetDeviceManagerManualControlBackoff, 15s},
      {"auto_start_backoff", &DeviceManagerConfig::AutoStartBackoff,
       &Settings::GetDeviceManagerAutoStartBackoff, 30s},
  };
  struct Text {
    std::string_view text;
    std::optional<base::Duration> parsed;  // none: the fallback
  };
  // A bare "90" is malformed for want of a unit, yet a bare "0" parses. "90m" and "1h30m0s" are
  // two spellings of one duration.
  const std::vector<Text> texts = {
      {"", std::nullopt},      {"soon", std::nullopt}, {"90", std::nullopt},
      {"90m", 90min},          {"1h30m0s", 90min},     {"0", 0s},
      {"0s", 0s},              {"-5m", -5min},         {"500ms", 500ms},
  };
  for (const auto& g : getters) {
    for (const auto& t : texts) {
      SCOPED_TRACE(fmt::format("{} = \"{}\"", g.name, t.text));
      // A fresh record for each pair leaves the other durations empty, so a getter that read the
      // wrong field would return its fallback and fail on rows such as "90m".
      Config c;
      c.DeviceManager.*g.field = std::string(t.text);
      // value_or falls back only for nullopt, so the rows that parse to 0s expect zero. The
      // temporary Settings lives until the call has returned its duration.
      EXPECT_EQ(g.get(Settings(c)), t.parsed.value_or(g.fallback));
    }
  }
}

}  // namespace
}  // namespace loadwarden::cmd
