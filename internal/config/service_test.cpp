/*
 * Drives the configuration service through real files in temporary directories and checks loading,
 * saving, reading and writing of settings. A typical test writes a defaults file and perhaps a
 * data file, loads the service over them, then compares its getters, its in-memory model and the
 * JSON it leaves on disk. Stored values and values read are checked apart, because a getter may
 * answer with a fallback while the model and the file keep the text as it was. Time comes from a
 * fake clock shared with the service, so the stamps in the saved file can be compared exactly.
 * Loading comes first, then the model's initialization, and only then are settings read or set.
 */
#include "internal/config/service.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/duration/duration.h"
#include "base/log.h"
#include "brackenfold/database/testing/temp_dir.h"

namespace loadwarden::config {
namespace {

using namespace std::chrono_literals;
using brackenfold::database::testing::Exists;
using brackenfold::database::testing::ReadFile;
using brackenfold::database::testing::TempDir;
using brackenfold::database::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// The quarter second is deliberate: the enabled stamp keeps it ("14:00:00.25+01:00") while
// configured_at is written in whole seconds ("14:00:00+01:00"). The fixed zone of 3600 seconds
// gives the +01:00 in both.
const base::Time kNow =
    base::Time::Date(2024, 3, 5, 14, 0, 0, 250'000'000, base::Zone::Fixed(3600));

// GoogleTest builds a new fixture for each test, so directories and clock start fresh there. Cases
// looped inside one test share them and must clear leftover files themselves.
class ServiceTest : public ::testing::Test {
 protected:
  // Without data, a data file that is already there stays in place and is loaded. Initialize runs
  // after Load because it turns the lists that the files left null into empty ones, which would
  // otherwise be saved as null.
  std::shared_ptr<Service> Loaded(std::string_view defaults, std::optional<std::string> data = {}) {
    WriteFile(Defaults(), defaults);
    if (data) WriteFile(Data(), *data);
    auto svc = NewConfigService(configDir.path(), workDir.path(), *clock);
    auto r = svc->Load();
    // EXPECT rather than ASSERT, since the ASSERT macros return without a value and cannot be used
    // in a function that returns one. The error text is only evaluated when the load failed.
    EXPECT_TRUE(r) << r.error().Text();
    svc->Model().Initialize();
    return svc;
  }
  std::string Data() const { return workDir.File("config.json"); }
  std::string Backup() const { return workDir.File("config.json.bak"); }
  std::string Defaults() const { return configDir.File("config.json"); }
  static unsigned Mode(const std::string& path) {
    // Zeroed first, so a path that cannot be examined yields mode 0 and fails the comparison with
    // 0600 or 0700 instead of comparing garbage.
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Keeps the nine permission bits and drops the file type, so files and directories can be
    // compared with plain modes.
    return st.st_mode & 0777;
  }

  TempDir configDir, workDir;
  // The service is handed this same object, so advancing it in a test moves the time the service
  // stamps with.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(kNow);
};

// ---- loading ----

TEST_F(ServiceTest, LaysTheDataFileOverTheDefaults) {
  // The numbers differ from the built-in fallbacks (a limit of 20 against 15, a buffer of 0.1
  // against 0.05, 5 days against 3), so a default that got lost shows up as the fallback and fails
  // the case.
  const std::string defaults = R"({
    "log_level": "info", "influx_db_url": "http://127.0.0.1:8086",
    "max_guard": {"hourly_energy_limit": 20, "safety_buffer": 0.1, "controlled_devices": [1, 2, 3]},
    "energy_price": {"energy_operator": "op", "manual_tariff": {
        "valid_from": "2024-01-01T00:00:00Z", "valid_to": "2025-01-01T00:00:00Z",
        "rules": [{"price": 10, "scale": 100}]}},
    "reporter": {"interval": "12h0m0s", "force_send_days": 5},
    "device_manager": {"extractor_thermostat_up_modes": ["heat", "auto"]}})";
  struct Case {
    const char* name;
    std::string data;
    // Gets both the service and its model, because some checks read through a getter and others
    // look at the raw field.
    std::function<void(const Service&, const Config&)> check;
  };
  const std::vector<Case> cases = {
      {"a key only in the defaults", R"({})",
       [](const Service& s, const Config& c) {
         EXPECT_EQ(c.LogLevel, "info");
         EXPECT_EQ(s.GetMaxGuardHourlyEnergyLimit(), 20);
       }},
      {"a key in both", R"({"log_level": "debug", "max_guard": {"hourly_energy_limit": 12}})",
       [](const Service& s, const Config& c) {
         EXPECT_EQ(c.LogLevel, "debug");
         EXPECT_EQ(s.GetMaxGuardHourlyEnergyLimit(), 12);
       }},
      {"one key of a section keeps the others", R"({"max_guard": {"hourly_energy_limit": 12}})",
       [](const Service& s, const Config&) {
         // Sections are merged key by key: the data file names only the limit, so the buffer and
         // the device list still come from the defaults.
         EXPECT_EQ(s.GetMaxGuardSafetyBuffer(), 0.1);
         EXPECT_EQ(s.GetMaxGuardControlledDevices(), (std::vector<std::int64_t>{1, 2, 3}));
       }},
      {"a section absent from the data file", R"({"max_guard": {}})",
       [](const Service& s, const Config&) {
         EXPECT_EQ(s.GetReporterInterval(), 12h);
         EXPECT_EQ(s.GetReporterForceSendDays(), 5);
       }},
      {"lists are replaced whole",
       R"({"max_guard": {"controlled_devices": [4]},
           "device_manager": {"extractor_thermostat_up_modes": ["eco"]}})",
       [](const Service& s, const Config&) {
         // Lists are not merged by element: [1, 2, 3] under [4] gives [4], not [4, 2, 3] or a
         // union.
         EXPECT_EQ(s.GetMaxGuardControlledDevices(), (std::vector<std::int64_t>{4}));
         EXPECT_EQ(s.Get(devicemanager::settings::kExtractorThermostatUpModes),
                   (std::vector<std::string>{"eco"}));
       }},
      {"a tariff is replaced whole",
       R"({"energy_price": {"manual_tariff": {"valid_from": "2024-06-01T00:00:00Z"}}})",
       [](const Service& s, const Config&) {
         auto t = s.GetEnergyPriceManualTariff();
         ASSERT_TRUE(t);
         // The defaults give this tariff an end and one rule. Both must be gone, since mixing the
         // start of one tariff with the rules of another would produce a tariff nobody entered.
         EXPECT_FALSE(t->ValidTo);
         EXPECT_TRUE(t->Rules.empty());
       }},
      {"null over a tariff and a list",
       R"({"energy_price": {"manual_tariff": null}, "max_guard": {"controlled_devices": null}})",
       [](const Service& s, const Config&) {
         // An explicit null clears the tariff, unlike an absent key, which would keep the default
         // one. Its neighbour energy_operator is untouched.
         EXPECT_FALSE(s.GetEnergyPriceManualTariff());
         EXPECT_EQ(s.GetEnergyPriceEnergyOperator(), "op");
         EXPECT_TRUE(s.GetMaxGuardControlledDevices().empty());
       }},
      {"keys in another letter case",
       R"({"LOG_LEVEL": "trace", "Max_Guard": {"HOURLY_ENERGY_LIMIT": 9}})",
       [](const Service& s, const Config& c) {
         // Keys match whatever their letter case, for sections as well as for the keys inside
         // them.
         EXPECT_EQ(c.LogLevel, "trace");
         EXPECT_EQ(s.GetMaxGuardHourlyEnergyLimit(), 9);
       }},
      {"unknown keys are ignored", R"({"bogus": [1], "max_guard": {"nope": {"x": 1}}})",
       [](const Service& s, const Config&) { EXPECT_EQ(s.GetMaxGuardHourlyEnergyLimit(), 20); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Data());
    auto svc = Loaded(defaults, c.data);
    // Neither path is in the JSON; the model takes them from the directories the service was built
    // with.
    EXPECT_EQ(svc->Model().WorkDir, workDir.path());
    EXPECT_EQ(svc->Model().ConfigDir, configDir.path());
    c.check(*svc, svc->Model());
  }
}

TEST_F(ServiceTest, DamagedFilesFallBackAndLogNoContents) {
  const std::string defaults = R"({"mqtt_server_password": "d-secret", "log_level": "info"})";
  // The bare word oops makes this invalid JSON. It follows the password, so an error message that
  // quoted the text around the fault would reveal it.
  const std::string broken = R"({"mqtt_server_password": "hunter2", "log_level": oops})";
  const std::string backup = R"({"mqtt_server_password": "b-secret", "log_level": "warning"})";
  struct Case {
    const char* name;
    std::optional<std::string> backup;
    std::string level;
    std::string line;
  };
  // The log level tells which file won: "warning" stands only in the backup and "info" only in the
  // defaults. A broken backup is passed over just like a missing one.
  for (const auto& c : {Case{"good backup", backup, "warning", "falling back to last backup"},
                        Case{"broken backup", broken, "info", "falling back to defaults"},
                        Case{"no backup", std::nullopt, "info", "falling back to defaults"}}) {
    SCOPED_TRACE(c.name);
    // The directory outlives one round of the loop, so the backup of the previous case has to go
    // before the next.
    std::filesystem::remove(Backup());
    if (c.backup) WriteFile(Backup(), *c.backup);
    // Has to exist before Loaded runs, because the messages under test are logged while the files
    // are being read.
    base::log::CapturingSink log;
    auto svc = Loaded(defaults, broken);
    EXPECT_EQ(svc->Model().LogLevel, c.level);
    EXPECT_TRUE(log.Has(fmt::format("storage: failed to read the configuration file at path {}, {}",
                                    Data(), c.line),
                        base::log::Level::kError));
    // Goes through the structured fields as well as the message, since a value kept out of the
    // text could still slip in as a field. "secret" covers the passwords of the defaults and the
    // backup, "hunter2" that of the broken file.
    for (const auto& e : log.Entries()) {
      EXPECT_THAT(e.message, Not(HasSubstr("secret")));
      EXPECT_THAT(e.message, Not(HasSubstr("hunter2")));
      for (const auto& f : e.fields) {
        EXPECT_THAT(f.value, Not(HasSubstr("secret")));
        EXPECT_THAT(f.value, Not(HasSubstr("hunter2")));
      }
    }
  }
}

TEST_F(ServiceTest, LoadFailsWithoutAnyFileOrWithOnlyABrokenDataFile) {
  // Loaded is not used in this test: it would write a defaults file, and then there would be
  // something to load or to fall back to.
  auto none = NewConfigService(configDir.path(), workDir.path(), *clock);
  auto r = none->Load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), fmt::format("storage: no configuration files were found at paths: "
                                          "{}, {}",
                                          Data(), Defaults()));

  // Now a data file exists but cannot be parsed, and there is neither a backup nor a defaults file
  // behind it. The error differs from the one for no files, and it must not quote the password
  // either.
  WriteFile(Data(), R"({"influx_db_password": "hunter2" oops})");
  auto broken = NewConfigService(configDir.path(), workDir.path(), *clock);
  r = broken->Load();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("storage: cannot unmarshal a configuration file"));
  EXPECT_THAT(r.error().Text(), Not(HasSubstr("hunter2")));
}

// ---- saving ----

TEST_F(ServiceTest, WritesTheWholeDocumentInItsFileForm) {
  // Empty defaults leave the fields at the zero values of their types, so the expected text below
  // shows the plain form of each kind of value.
  auto svc = Loaded("{}");
  ASSERT_TRUE(svc->Set(energyprice::settings::kEnergyOperator, "A<B>&C"));
  ASSERT_TRUE(svc->Set(loadwarden::settings::kGuardInterval, 90s));
  // Compares the file byte for byte: key order, tab indentation, and no newline after the last
  // brace. Durations never set are "", the untouched time is year 1 in UTC, lists are [] thanks to
  // Initialize, and the missing tariff stays null. A new key or a changed order must be carried
  // over here.
  EXPECT_EQ(ReadFile(Data()), R"({
	"mqtt_server_uri": "",
	"mqtt_server_username": "",
	"mqtt_server_password": "",
	"mqtt_client_id_prefix": "",
	"info_file": "",
	"log_file": "",
	"log_level": "",
	"log_format": "",
	"configured_at": "2024-03-05T14:00:00+01:00",
	"influx_db_url": "",
	"influx_db_user": "",
	"influx_db_password": "",
	"loadwarden": {
		"enabled": false,
		"enabled_last_changed_at": "0001-01-01T00:00:00Z",
		"guard_interval": "1m30s",
		"reporter_interval": "",
		"execution_cooldown": "",
		"disable_charger_phase_balancing": false,
		"disable_charger_pausing": false
	},
	"max_guard": {
		"hourly_energy_limit": 0,
		"controlled_devices": [],
		"safety_buffer": 0,
		"scale_down_period": "",
		"guard_interval": "",
		"power_refresh_interval": "",
		"tolerance_period": "",
		"minimal_time_left": "",
		"reporter_interval": ""
	},
	"price_guard": {
		"controlled_devices": [],
		"demarcation_percentile": 0,
		"guard_interval": "",
		"reporter_interval": "",
		"charging_schedules": []
	},
	"energy_price": {
		"delivery_area": "",
		"vat_rate": 0,
		"energy_operator": "A\u003cB\u003e\u0026C",
		"manual_tariff": null,
		"reporting_interval": "",
		"refresh_timeout": "",
		"refresh_backoff": "",
		"schedule_retention": ""
	},
	"balance_guard": {
		"controlled_devices": [],
		"fuse_limit": 0,
		"sensitivity": "",
		"balancing_backoff_v2": "",
		"overload_backoff": "",
		"phase_change_backoff": "",
		"pause_backoff": "",
		"initial_pause_interval": "",
		"guard_interval": "",
		"reporter_interval": "",
		"report_internals": false
	},
	"device_manager": {
		"prime_integrity_check_interval": "",
		"store_measurement_retention": "",
		"store_max_power_refresh_interval": "",
		"extractor_whitelist_v6": [],
		"extractor_thermostat_up_modes": [],
		"extractor_thermostat_down_modes_v3": [],
		"extractor_water_heater_up_modes": [],
		"extractor_water_heater_down_modes": [],
		"manual_control_backoff": "",
		"auto_start_backoff": "",
		"device_timeout": "",
		"cloud_device_timeout": ""
	},
	"schedule": {
		"schedule_retention": "",
		"recent_schedule_retention": "",
		"log_retention": "",
		"recent_log_retention": "",
		"reporter_interval": ""
	},
	"reporter": {
		"interval": "",
		"timeout": "",
		"jitter": "",
		"last_sent_at": "",
		"force_send_days": 0
	}
})");
}

TEST_F(ServiceTest, EverySaveStampsBacksUpAndKeepsTheFilesPrivate) {
  // Neither var nor var/lib exists yet, so the first save has to create both levels.
  const std::string nested = workDir.File("var/lib");
  WriteFile(Defaults(), R"({"loadwarden": {"enabled": true}})");
  auto svc = NewConfigService(configDir.path(), nested, *clock);
  ASSERT_TRUE(svc->Load());
  svc->Model().Initialize();

  // The defaults already have enabled as true, so this is no change of value, and the stamp is set
  // all the same.
  ASSERT_TRUE(svc->Set(loadwarden::settings::kEnabled, true));
  EXPECT_FALSE(Exists(nested + "/config.json.bak")) << "no data file to back up yet";
  EXPECT_EQ(svc->GetLoadwardenEnabledLastChange(), kNow);
  // Kept to compare with the backup after the next save.
  const auto first = ReadFile(nested + "/config.json");
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, HasSubstr(R"("enabled_last_changed_at": "2024-03-05T14:00:00.25+01:00")"));

  // The same value again still moves the stamp and rewrites the file.
  clock->Advance(61s);
  ASSERT_TRUE(svc->Set(loadwarden::settings::kEnabled, true));
  EXPECT_EQ(svc->GetLoadwardenEnabledLastChange(), kNow.Add(61s));
  // The backup is the data file as it was before this save, so it lags exactly one save behind.
  EXPECT_EQ(ReadFile(nested + "/config.json.bak"), first);
  // 14:00:00.25 plus 61 seconds is 14:01:01.25, written without the fraction.
  EXPECT_THAT(*ReadFile(nested + "/config.json"),
              HasSubstr(R"("configured_at": "2024-03-05T14:01:01+01:00")"));

  // The files hold passwords, so only the owner may read them. The parent directory that was
  // created on the way is checked too, not just the innermost one.
  EXPECT_EQ(Mode(nested + "/config.json"), 0600u);
  EXPECT_EQ(Mode(nested + "/config.json.bak"), 0600u);
  EXPECT_EQ(Mode(workDir.File("var")), 0700u);
  EXPECT_EQ(Mode(nested), 0700u);

  // Save writes the record as it is, without a stamp of its own.
  clock->Advance(1h);
  // The clock is an hour further on, yet configured_at stays at 14:01:01: the stamp is put on by
  // the setters, not by Save.
  ASSERT_TRUE(svc->Save());
  EXPECT_THAT(*ReadFile(nested + "/config.json"),
              HasSubstr(R"("configured_at": "2024-03-05T14:01:01+01:00")"));
}

TEST_F(ServiceTest, AFailedSaveKeepsTheNewValuesInMemoryAndTheOldFile) {
  auto svc = Loaded(R"({"energy_price": {"delivery_area": "NO1", "vat_rate": 25}})");
  // The first save of this test. With no data file before it, it leaves no backup, so the name is
  // still free for the directory made below.
  ASSERT_TRUE(svc->Set(energyprice::settings::kEnergyOperator, "old"));
  const auto before = ReadFile(Data());
  // A directory where the backup must go makes every save fail at its first step.
  std::filesystem::create_directory(Backup());

  // ValidTo is left out and stays empty, so the later comparison also covers a tariff without an
  // end.
  ampwise::price::EnergyTariff tariff{.ValidFrom = kNow, .Rules = {{.Price = 7, .Scale = 100}}};
  auto r = svc->ConfigureEnergyPrice("SE3", 12.5, "", tariff);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("storage: failed to make a configuration backup"));
  // The setter changes the model before it saves and does not roll back, so after a failure memory
  // is ahead of the file. A caller that sees the error must not assume the old values are still in
  // use.
  EXPECT_EQ(svc->GetEnergyPriceDeliveryArea(), "SE3");
  EXPECT_EQ(svc->GetEnergyPriceVatRate(), 12.5);
  // The empty operator replaces "old": an empty argument is stored as given and does not mean
  // "leave unchanged".
  EXPECT_EQ(svc->GetEnergyPriceEnergyOperator(), "");
  EXPECT_EQ(svc->GetEnergyPriceManualTariff(), tariff);
  EXPECT_EQ(ReadFile(Data()), before);

  // With the directory gone the same service can save again; the earlier failure leaves nothing
  // behind that blocks it.
  std::filesystem::remove(Backup());
  ASSERT_TRUE(svc->ConfigureEnergyPrice("SE3", 12.5, "", std::nullopt));
  // A second service reads the result back from disk, so the comparison does not rest on the
  // memory of the first.
  auto saved = NewConfigService(configDir.path(), workDir.path(), *clock);
  ASSERT_TRUE(saved->Load());
  EXPECT_EQ(saved->GetEnergyPriceConfig(), svc->GetEnergyPriceConfig());
  EXPECT_FALSE(saved->GetEnergyPriceManualTariff());
}

TEST_F(ServiceTest, ResetRemovesDataAndBackupAndKeepsTheDefaults) {
  auto svc = Loaded(R"({"log_level": "info"})");
  // Two saves are needed: the first creates the data file, and only the second has a file to back
  // up.
  ASSERT_TRUE(svc->SetLogLevel("debug"));
  ASSERT_TRUE(svc->SetLogLevel("trace"));
  ASSERT_TRUE(Exists(Backup()));
  ASSERT_TRUE(svc->Reset());
  EXPECT_FALSE(Exists(Data()));
  EXPECT_FALSE(Exists(Backup()));
  EXPECT_EQ(ReadFile(Defaults()), R"({"log_level": "info"})");
  // Reset also reloads the model: "trace" is gone from memory and the value of the defaults file
  // is back, without another call to Load.
  EXPECT_EQ(svc->GetLogLevel(), "info");
}

// ---- getters and setters ----

TEST_F(ServiceTest, DurationsAsStoredOrTheirFallbackAndStoredCanonically) {
  struct Stored {
    const char* text;
    std::optional<base::Duration> parsed;  // none: the fallback
  };
  // A number needs a unit, and days are not one, so "90" and "5d" do not parse; a bare "0" does.
  const std::vector<Stored> stored = {
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"90", std::nullopt},
      {"5d", std::nullopt},
      {"0", 0s},
      {"0s", 0s},
      {"-5s", -5s},
      {"90m", 90min},
      {"1h30m0s", 90min},
      {"500ms", 500ms},
  };
  struct Written {
    base::Duration d;
    const char* text;
  };
  const std::vector<Written> written = {
      {90s, "1m30s"}, {1h, "1h0m0s"}, {1500ms, "1.5s"}, {500ms, "500ms"}, {0s, "0s"}, {-5s, "-5s"},
  };
  const std::string warning = "config: stored duration is out of range, its fallback is used";
  auto svc = Loaded("{}");
  // Runs the same tables over each duration setting, so a row added to that list is covered
  // without a new test.
  for (const auto& row : DurationSettings()) {
    const std::string key = row.Name();
    const base::Duration fallback = row.Fallback;
    // Refers to the field inside the live model. Writing to it imitates a value edited by hand,
    // and reading it after Set shows what the setter stored.
    std::string& text = *StoredField<std::string>(svc->Model(), row.Section, row.Key);
    // A negative duration, stored by hand, is read as the fallback, and so is an empty
    // measurement retention.
    const bool positive = key == "device_manager.store_measurement_retention";
    // For example "-5s" gives the fallback for any row, while "0s" is a valid zero for all rows
    // but the measurement retention, where it gives the fallback too.
    auto expected = [&](std::optional<base::Duration> d) {
      if (!d || *d < 0s || (positive && *d == 0s)) return fallback;
      return *d;
    };
    for (const auto& s : stored) {
      SCOPED_TRACE(fmt::format("{} stored \"{}\"", key, s.text));
      text = s.text;
      base::log::CapturingSink logs;
      EXPECT_EQ(svc->Get(row), expected(s.parsed));
      EXPECT_EQ(svc->Get(row), expected(s.parsed)) << "read again";
      EXPECT_EQ(text, s.text) << "a fallback is never written back";
      // Only a text that parses but is refused counts: "abc" falls back silently, "-5s" with one
      // warning for the two reads above. For the measurement retention "0" and then "0s" each warn
      // once, although they are the same duration, so a repeat has to be recognized by the stored
      // text.
      const bool outOfRange = s.parsed && expected(s.parsed) != *s.parsed;
      ASSERT_EQ(logs.Count(warning), outOfRange ? 1 : 0) << "one warning for the value";
      if (outOfRange) {
        const auto entry = logs.Entries().front();
        EXPECT_EQ(entry.level, base::log::Level::kWarning);
        ASSERT_EQ(entry.fields.size(), 3u);
        // The order of the fields is fixed: setting, stored text, fallback used.
        EXPECT_EQ(entry.fields[0].value, key);
        EXPECT_EQ(entry.fields[1].value, s.text);
        EXPECT_EQ(entry.fields[2].value, base::FormatDuration(fallback));
      }
    }
    for (const auto& w : written) {
      SCOPED_TRACE(fmt::format("{} set to {}", key, w.text));
      // Setting -5s succeeds and stores "-5s"; only the getter replaces it. Each duration is
      // written in one canonical form, so an hour becomes "1h0m0s".
      ASSERT_TRUE(svc->Set(row, w.d));
      EXPECT_EQ(text, w.text) << "setters validate nothing";
      EXPECT_EQ(svc->Get(row), expected(w.d));
    }
  }
  // Each setting has its own key: the last one set shows only there.
  ASSERT_TRUE(svc->Set(balanceguard::settings::kOverloadBackoff, 3s));
  ASSERT_TRUE(svc->Set(balanceguard::settings::kPhaseChangeBackoff, 7s));
  EXPECT_EQ(svc->GetBalanceGuardOverloadBackoff(), 3s);
  EXPECT_EQ(svc->GetBalanceGuardPhaseChangeBackoff(), 7s);
  // A value that changes is warned about again.
  base::log::CapturingSink logs;
  // The second value matters: reading -48h as 48h could also come from dropping the sign, but -1h
  // giving 48h shows that it is the fallback. Three reads of two different texts make two
  // warnings.
  svc->Model().Schedule.RecentScheduleRetention = "-48h";
  EXPECT_EQ(svc->GetScheduleRecentScheduleRetention(), 48h);
  svc->Model().Schedule.RecentScheduleRetention = "-1h";
  EXPECT_EQ(svc->GetScheduleRecentScheduleRetention(), 48h);
  EXPECT_EQ(svc->GetScheduleRecentScheduleRetention(), 48h);
  EXPECT_EQ(logs.Count(warning), 2);
}

TEST_F(ServiceTest, NumbersAndTextsWithTheirFallbacks) {
  auto svc = Loaded("{}");
  auto& c = svc->Model();
  struct Case {
    double stored;
    double limit;
    double buffer;
  };
  // Only zero stands for "not set" here. Negative numbers are passed on as stored, unlike negative
  // durations.
  for (auto k : {Case{0, 15.0, 0.05}, Case{-1, -1, -1}, Case{22.5, 22.5, 22.5}}) {
    SCOPED_TRACE(k.stored);
    c.MaxGuard.HourlyEnergyLimit = k.stored;
    c.MaxGuard.SafetyBuffer = k.stored;
    EXPECT_EQ(svc->GetMaxGuardHourlyEnergyLimit(), k.limit);
    EXPECT_EQ(svc->GetMaxGuardSafetyBuffer(), k.buffer);
  }
  for (auto [stored, want] : {std::pair{0, 3}, std::pair{-1, -1}, std::pair{7, 7}}) {
    c.Reporter.ForceSendDays = stored;
    EXPECT_EQ(svc->GetReporterForceSendDays(), want);
  }
  for (auto [stored, want] : {std::pair{"", "balanced"}, std::pair{"Balanced", "Balanced"},
                              std::pair{"aggressive", "aggressive"}}) {
    // Only the empty text becomes "balanced". Any other is returned untouched, letter case
    // included.
    c.BalanceGuard.Sensitivity = balanceguard::Sensitivity(stored);
    EXPECT_EQ(svc->GetBalanceGuardSensitivity().Text(), want);
  }
  EXPECT_TRUE(svc->GetLoadwardenEnabledLastChange().IsZero());
}

TEST_F(ServiceTest, LastSentAtParsesOrIsZeroAndIsStoredInWholeSeconds) {
  auto svc = Loaded("{}");
  // A missing, a wordy and an impossible date (month 13) all read as the zero time, not as an
  // error.
  for (const char* bad : {"", "yesterday", "2024-13-01T00:00:00Z"}) {
    svc->Model().Reporter.LastSentAt = bad;
    EXPECT_TRUE(svc->GetReporterLastSendAt().IsZero()) << bad;
  }
  // The 0.9 of a second shows that the fraction is cut off, not rounded: :07.9 is stored as :07,
  // not :08.
  const auto sent = base::Time::Date(2024, 3, 5, 14, 0, 7, 900'000'000, base::Zone::Fixed(7200));
  ASSERT_TRUE(svc->SetReporterLastSendAt(sent));
  EXPECT_EQ(svc->Model().Reporter.LastSentAt, "2024-03-05T14:00:07+02:00");
  EXPECT_EQ(svc->GetReporterLastSendAt(), sent.Truncate(1s));
  // The zone of the given time is kept in the text: the same instant was stored as 14:00:07+02:00
  // above and is 12:00:07Z here.
  ASSERT_TRUE(svc->SetReporterLastSendAt(sent.UTC()));
  EXPECT_EQ(svc->Model().Reporter.LastSentAt, "2024-03-05T12:00:07Z");
}

TEST_F(ServiceTest, ControlledDevicesUnionAndTheBalanceGuardsFirstId) {
  auto svc = Loaded(R"({"max_guard": {"controlled_devices": [3, 1]},
                        "price_guard": {"controlled_devices": [1, 2]},
                        "balance_guard": {"controlled_devices": [5, 4]}})");
  // The union is sorted and free of duplicates: 3, 1 and 1, 2 and 5, 4 become 1 to 5.
  EXPECT_EQ(svc->GetLoadwardenControlledDevices(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  // The balance guard works with one device, the first in stored order: 5, although 4 is smaller.
  EXPECT_EQ(svc->GetBalanceGuardControlledDevices(), (std::vector<std::int64_t>{5}));

  ASSERT_TRUE(svc->SetBalanceGuardControlledDevices(std::vector<std::int64_t>{7, 9}));
  ASSERT_TRUE(svc->Set(maxguard::settings::kControlledDevices, {}));
  ASSERT_TRUE(svc->Set(priceguard::settings::kControlledDevices, {}));
  EXPECT_EQ(svc->GetBalanceGuardControlledDevices(), (std::vector<std::int64_t>{7}));
  // The getter above shows only 7, but the 9 is still stored and still counts in the union.
  EXPECT_EQ(svc->GetLoadwardenControlledDevices(), (std::vector<std::int64_t>{7, 9}));

  // A null balance guard list stays null in the file; the getters still give empty lists.
  ASSERT_TRUE(svc->SetBalanceGuardControlledDevices(std::nullopt));
  EXPECT_TRUE(svc->GetBalanceGuardControlledDevices().empty());
  EXPECT_TRUE(svc->GetLoadwardenControlledDevices().empty());
  const auto file = *ReadFile(Data());
  EXPECT_THAT(file, HasSubstr("\"balance_guard\": {\n\t\t\"controlled_devices\": null,"));
  EXPECT_THAT(file, HasSubstr("\"max_guard\": {\n\t\t\"hourly_energy_limit\": 0,\n\t\t"
                              "\"controlled_devices\": [],"));
}

TEST_F(ServiceTest, NullListsBecomeEmptyOnceAtStartUpAndChargingSchedulesKeepANullSet) {
  auto svc = Loaded(R"({"price_guard": {"charging_schedules": null},
                        "balance_guard": {"controlled_devices": null}})");
  // The null from the file has become an empty list, which is not the same as no list: the getter
  // returns an optional, and here it holds a value.
  EXPECT_EQ(svc->GetPriceGuardChargingSchedules(), priceguard::ChargingSchedules{});
  EXPECT_EQ(svc->Model().BalanceGuard.ControlledDevices, std::vector<std::int64_t>{});

  // The second entry is itself empty, so the list must be able to hold a null among its schedules.
  priceguard::ChargingSchedules schedules{
      priceguard::ChargingSchedule{
          .DeviceID = 12,
          .Schedules = {{.Enabled = true, .DaysOfWeek = {1}, .Hour = 7, .GuaranteedHours = 3}}},
      std::nullopt};
  ASSERT_TRUE(svc->Set(priceguard::settings::kChargingSchedules, schedules));
  EXPECT_EQ(svc->GetPriceGuardChargingSchedules(), schedules);
  // Nothing fills lists in after start-up, so a null set now stays null in memory and is written
  // as null.
  ASSERT_TRUE(svc->Set(priceguard::settings::kChargingSchedules, std::nullopt));
  EXPECT_EQ(svc->GetPriceGuardChargingSchedules(), std::nullopt);
  EXPECT_THAT(*ReadFile(Data()), HasSubstr("\"charging_schedules\": null"));
}

TEST_F(ServiceTest, SectionReportsCarryNoCredentials) {
  auto svc = Loaded(R"({"mqtt_server_username": "user-x", "mqtt_server_password": "pw-x",
                        "influx_db_user": "user-y", "influx_db_password": "pw-y",
                        "max_guard": {"hourly_energy_limit": 11}})");
  auto report = base::json::Write(svc->GetLoadwardenConfig());
  ASSERT_TRUE(report);
  auto doc = base::json::Parse(*report);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  // Exactly the eight sections. The credentials are top-level keys of the file, so a report made
  // only of sections leaves them out by its shape; one more top-level key here fails the test.
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("loadwarden", "max_guard", "price_guard",
                                                    "energy_price", "balance_guard",
                                                    "device_manager", "schedule", "reporter"));
  EXPECT_THAT(*report, Not(HasSubstr("user-")));
  EXPECT_THAT(*report, Not(HasSubstr("pw-")));
  EXPECT_EQ(svc->GetMaxGuardConfig().HourlyEnergyLimit, 11) << "a copy as stored, no fallback";
}

// Every key the service writes is in the installed sample, so an installation starts from
// values someone chose rather than from the fallbacks.
TEST_F(ServiceTest, TheSampleConfigurationHoldsEveryKey) {
  const auto sample = ReadFile(LW_SAMPLE_CONFIG);
  ASSERT_TRUE(sample);
  auto svc = Loaded(*sample);
  ASSERT_TRUE(svc->Save());
  // Collects the path of each key, such as "/max_guard/hourly_energy_limit". It is a std::function
  // so that the lambda can call itself through the captured reference. Arrays are not entered, so
  // their contents do not matter.
  std::function<void(const nlohmann::json&, std::string, std::set<std::string>&)> paths =
      [&](const nlohmann::json& v, std::string at, std::set<std::string>& out) {
        if (!v.is_object()) return;
        for (const auto& [k, e] : v.items()) {
          out.insert(at + "/" + k);
          paths(e, at + "/" + k, out);
        }
      };
  std::set<std::string> inSample, written;
  paths(*base::json::Parse(*sample), "", inSample);
  paths(*base::json::Parse(*ReadFile(Data())), "", written);
  // Works in both directions: a key the service does not know is dropped on loading and missing
  // from the written set, and a key the sample lacks appears only in the written set.
  EXPECT_EQ(inSample, written);
  // Absent, the percentile reads as 0 and only each day's cheapest hour would run.
  const priceguard::ConfigService& priceGuard = *svc;
  EXPECT_EQ(priceGuard.GetPriceGuardDemarcationPercentile(), 50);
}

// Whether T is an optional, for the probe values below.
template <typename T>
struct isOptional : std::false_type {};
template <typename T>
struct isOptional<std::optional<T>> : std::true_type {};

// Every row of every type is stored under its own section and key of the record, which the
// defaults file a hub reads holds too: a value set by its row reads back by it and is stored in its
// file form. And every key a section of that file holds has its row, but for the two points in time
// and the balance guard's list, which have rules of their own.
TEST_F(ServiceTest, EveryRowHasItsKeyInTheDefaultsFileAndEveryKeyThereItsRow) {
  const auto sample = ReadFile(LW_SAMPLE_CONFIG);
  ASSERT_TRUE(sample);
  const auto defaults = base::json::Parse(*sample);
  ASSERT_TRUE(defaults);
  auto svc = Loaded("{}");
  std::set<std::string> rows;
  // Parses the file anew on each call, since each Set rewrites it. The index operator yields null
  // for a key that is not there, so a value saved elsewhere fails the comparison instead of the
  // lookup.
  auto stored = [&](const auto& row) {
    auto saved = base::json::Parse(*ReadFile(Data()));
    EXPECT_TRUE(saved);
    return saved ? (*saved)[std::string(row.Section)][std::string(row.Key)] : nlohmann::json();
  };
  auto declared = [&](const auto& row) {
    // Two rows with the same section and key would overwrite each other's value; the second insert
    // fails and gives them away.
    EXPECT_TRUE(rows.insert(row.Name()).second) << "one row per setting";
    EXPECT_TRUE((*defaults)[std::string(row.Section)].contains(std::string(row.Key)));
  };
  for (const auto& row : DurationSettings()) {
    SCOPED_TRACE(row.Name());
    declared(row);
    ASSERT_TRUE(svc->Set(row, 77s));
    EXPECT_EQ(svc->Get(row), 77s);
    EXPECT_EQ(stored(row), "1m17s");
    ASSERT_TRUE(svc->Set(row, row.Fallback));
  }
  // These rows have different value types and come as variants, so the generic lambda is
  // instantiated once per type and picks its probe value at compile time.
  for (const auto& any : OtherSettings()) {
    std::visit(
        [&](const auto& row) {
          SCOPED_TRACE(row.Name());
          declared(row);
          using T = std::remove_cvref_t<decltype(svc->Get(row))>;
          // A value no fallback stands in for: true, 7, a text, a list of one, an object.
          T v{};
          // Has to be asked before the arithmetic branch, because bool is arithmetic too.
          if constexpr (std::is_same_v<T, bool>) {
            v = true;
          } else if constexpr (std::is_arithmetic_v<T>) {
            v = T(7);
          } else if constexpr (brackenfold::config::TextSetting<T>) {
            v = T(std::string("aggressive"));
          } else if constexpr (isOptional<T>::value) {
            // An optional holding an empty value, not an empty optional, which would be written as
            // null and look just like a key that was never set.
            v = typename T::value_type{};
          } else {
            v.resize(1);
          }
          // A failed ASSERT leaves only this lambda, so the remaining rows are still tried.
          ASSERT_TRUE(svc->Set(row, v));
          EXPECT_EQ(svc->Get(row), v);
          // The expected form comes from writing the value by itself and parsing it again, so the
          // two are compared as JSON and layout plays no part.
          EXPECT_EQ(stored(row), *base::json::Parse(*base::json::Write(v)));
        },
        any);
  }
  const std::set<std::string> ownRules = {"loadwarden.enabled_last_changed_at",
                                          "reporter.last_sent_at",
                                          "balance_guard.controlled_devices"};
  for (const auto& [section, keys] : defaults->items()) {
    // Top-level values such as log_level belong to no section and have no row.
    if (!keys.is_object()) continue;
    for (const auto& [key, value] : keys.items()) {
      const std::string name = section + "." + key;
      EXPECT_TRUE(rows.contains(name) || ownRules.contains(name)) << name << " has no row";
    }
  }
  // A row is plain data that anyone can put together, so a key matching no field must give an
  // error naming section and key, whatever the value type.
  const brackenfold::config::DurationSetting unknown{.Section = "max_guard", .Key = "nowhere"};
  auto r = svc->Set(unknown, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "config: no setting max_guard.nowhere");
  r = svc->Set(brackenfold::config::Setting<bool>{.Section = "loadwarden", .Key = "nowhere"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "config: no setting loadwarden.nowhere");
}

TEST_F(ServiceTest, ServesEveryConsumersView) {
  auto svc = Loaded(R"({"device_manager": {"prime_integrity_check_interval": "2h0m0s",
                        "store_measurement_retention": "3h0m0s",
                        "manual_control_backoff": "1m0s"},
                        "loadwarden": {"enabled": true},
                        "max_guard": {"controlled_devices": [9, 3]},
                        "balance_guard": {"controlled_devices": [3],
                                          "balancing_backoff_v2": "50s"},
                        "schedule": {"log_retention": "1h0m0s"}})");
  // Binding the service to each interface already checks at compile time that it implements them
  // all; the calls then check that the values arrive through them.
  const brackenfold::prime::observer::ConfigService& observer = *svc;
  const devicemanager::ConfigService& store = *svc;
  const devicemanager::ManagerConfigService& manager = *svc;
  const schedule::ConfigService& scheduler = *svc;
  const priceguard::ConfigService& priceGuard = *svc;
  const balanceguard::ConfigService& balance = *svc;
  brackenfold::root::Resetter& resetter = *svc;
  EXPECT_EQ(observer.GetDeviceManagerPrimeIntegrityCheckInterval(), 2h);
  EXPECT_EQ(store.GetDeviceManagerStoreMeasurementRetention(), 3h);
  // Not in the file, so this is the fallback, as are the 30s and 48h further down. The percentile
  // has none and reads as 0.
  EXPECT_EQ(store.GetDeviceManagerStoreMaxPowerRefreshInterval(), 24h);
  EXPECT_EQ(manager.GetDeviceManagerManualControlBackoff(), 1min);
  EXPECT_EQ(manager.GetDeviceManagerAutoStartBackoff(), 30s);
  EXPECT_TRUE(scheduler.GetLoadwardenEnabled());
  EXPECT_EQ(scheduler.GetLoadwardenControlledDevices(), (std::vector<std::int64_t>{3, 9}));
  EXPECT_EQ(balance.GetBalanceGuardControlledDevices(), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(balance.GetBalanceGuardBalancingBackoff(), 50s);
  auto section = balance.GetBalanceGuardConfigJSON();
  ASSERT_TRUE(section);
  auto doc = base::json::Parse(*section);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["balancing_backoff_v2"], "50s") << "the stored key is the one reported";
  // The report carries the list as stored, as an array, not cut down to the single device the
  // getter answers with.
  EXPECT_EQ((*doc)["controlled_devices"], nlohmann::json::array({3}));
  EXPECT_EQ(scheduler.GetScheduleLogRetention(), 1h);
  EXPECT_EQ(scheduler.GetScheduleRecentScheduleRetention(), 48h);
  EXPECT_TRUE(priceGuard.GetLoadwardenEnabled());
  EXPECT_EQ(priceGuard.GetPriceGuardDemarcationPercentile(), 0);
  EXPECT_EQ(priceGuard.GetPriceGuardGuardInterval(), 30s);
  // Nothing has been saved here, so there is no data file or backup to remove, and Reset must
  // succeed all the same.
  EXPECT_TRUE(resetter.Reset());
}

}  // namespace
}  // namespace loadwarden::config
