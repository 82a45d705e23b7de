/*
 * Checks the settings record through an application record derived from it, once as plain JSON and
 * once through real files in temporary directories. The first test fixes the key names and their
 * order; the second loads a defaults file and a data file together, saves, and looks at what each
 * file then holds.
 */
#include "brackenfold/config/default.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "brackenfold/database/testing/temp_dir.h"

namespace brackenfold::config {
namespace {

using database::testing::ReadFile;
using database::testing::TempDir;
using database::testing::WriteFile;

// An application's record as the configuration model builds it: Default first, its own keys after.
struct AppConfig : Default {
  std::string InfluxDBURL;
};

}  // namespace
}  // namespace brackenfold::config

template <>
struct base::json::Fields<brackenfold::config::AppConfig> {
  using C = brackenfold::config::AppConfig;
  // Default's fields are joined in front of the application's own, which gives the key order the
  // first test compares.
  static constexpr auto value =
      std::tuple_cat(base::json::Fields<brackenfold::config::Default>::value,
                     std::tuple{Field("influx_db_url", &C::InfluxDBURL)});
};

namespace brackenfold::config {
namespace {

TEST(Default, KeysStandAtTheTopLevelWithoutTheDirectories) {
  AppConfig cfg;
  // Assigns only the base part, so the application's own field is left alone.
  static_cast<Default&>(cfg) = NewCanonicalDefault("/work", "/etc/app");
  cfg.MQTTServerURI = "tcp://127.0.0.1:1883";
  cfg.LogLevel = "info";
  cfg.InfluxDBURL = "http://127.0.0.1:8086";

  // Compared as exact text: unset fields must appear as empty strings, and neither directory may
  // appear.
  EXPECT_EQ(base::json::Write(cfg).value(),
            R"({"mqtt_server_uri":"tcp://127.0.0.1:1883","mqtt_server_username":"",)"
            R"("mqtt_server_password":"","mqtt_client_id_prefix":"","info_file":"","log_file":"",)"
            R"("log_level":"info","log_format":"","configured_at":"",)"
            R"("influx_db_url":"http://127.0.0.1:8086"})");

  // A file cannot move the directories, which belong to the process.
  ASSERT_TRUE(base::json::ReadInto(
      std::string_view(R"({"WorkDir":"/tmp","log_format":"json","MQTT_SERVER_URI":"tcp://b:1"})"),
      cfg));
  // "WorkDir" matches no listed key, so it is passed over without failing the read.
  EXPECT_EQ(cfg.WorkDir, "/work");
  EXPECT_EQ(cfg.ConfigDir, "/etc/app");
  EXPECT_EQ(cfg.LogFormat, "json");
  // The key was given in capitals and still reached its field.
  EXPECT_EQ(cfg.MQTTServerURI, "tcp://b:1");
}

TEST(NewCanonicalStorage, PlacesConfigJsonInBothDirectories) {
  TempDir work;
  TempDir defaults;
  WriteFile(defaults.File("config.json"),
            R"({"mqtt_server_uri":"tcp://127.0.0.1:1883","log_level":"info"})");
  WriteFile(work.File("config.json"), R"({"log_level":"debug"})");

  AppConfig cfg;
  auto store = NewCanonicalStorage(cfg, work.path(), defaults.path());
  ASSERT_TRUE(store->Load());
  // The data file does not name the broker, so the default shows through, while its "debug" wins
  // over the default "info".
  EXPECT_EQ(cfg.MQTTServerURI, "tcp://127.0.0.1:1883");
  EXPECT_EQ(cfg.LogLevel, "debug");

  cfg.MQTTPassword = "secret";
  ASSERT_TRUE(store->Save());
  // The backup holds the data file as it was before the save.
  EXPECT_EQ(ReadFile(work.File("config.json.bak")), R"({"log_level":"debug"})");
  auto saved = base::json::Read<AppConfig>(ReadFile(work.File("config.json")).value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->MQTTPassword, "secret");
  // The file holds the broker's password: readable by its owner only.
  struct stat st {};
  ASSERT_EQ(::stat(work.File("config.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The defaults file is read, never written.
  EXPECT_EQ(ReadFile(defaults.File("config.json")),
            R"({"mqtt_server_uri":"tcp://127.0.0.1:1883","log_level":"info"})");
}

}  // namespace
}  // namespace brackenfold::config
