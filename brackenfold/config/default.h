#pragma once
// The framework's own part of an application's settings record, and the storage that places the
// application's configuration file.
//
//   struct Config : config::Default {
//     std::string InfluxDBURL;
//     ...
//   };
//   template <>
//   struct base::json::Fields<Config> {
//     static constexpr auto value = std::tuple_cat(
//         base::json::Fields<config::Default>::value,
//         std::tuple{base::json::Field("influx_db_url", &Config::InfluxDBURL), ...});
//   };
//
//   Config cfg{config::NewCanonicalDefault(workdir, configdir)};
//   auto store = config::NewCanonicalStorage(cfg, workdir, configdir);
//   if (auto r = store->Load(); !r) ...
//
// An application's record derives from Default first, so Default's keys stand at the top level
// of the configuration document. The record holds the broker's credentials: it is never logged,
// and the report routes drop them from whatever record they are handed.
//
// Plain data; the owner of the record serialises access to it.
#include <memory>
#include <string>
#include <tuple>

#include "base/json.h"
#include "brackenfold/storage/storage.h"

namespace brackenfold::config {

struct Default {
  std::string WorkDir;    // not part of the file: where the data files live
  std::string ConfigDir;  // not part of the file: where the defaults file lives
  std::string MQTTServerURI;
  std::string MQTTUsername;
  std::string MQTTPassword;
  std::string MQTTClientIDPrefix;  // used unchanged as the whole client id
  std::string InfoFile;            // kept and saved, never read
  std::string LogFile;             // empty: the standard error stream
  std::string LogLevel;            // as configured, not necessarily a valid name
  std::string LogFormat;           // "json" for JSON lines, anything else for text
  std::string ConfiguredAt;        // stamped by the configuration model on every saved change

  friend bool operator==(const Default&, const Default&) = default;
};

inline constexpr const char* kConfigFileName = "config.json";

// A Default with the two directories set and every other field empty.
Default NewCanonicalDefault(std::string workDir, std::string configDir);

// The storage of the application's record: the data file "config.json" in `workDir` with its
// backup "config.json.bak" beside it, laid over the read-only defaults file "config.json" in
// `configDir`. Nothing is read here. `model` must outlive the storage.
template <typename T>
std::unique_ptr<storage::Storage<T>> NewCanonicalStorage(T& model, const std::string& workDir,
                                                         const std::string& configDir) {
  return storage::NewCanonical(model, workDir, configDir, kConfigFileName);
}

}  // namespace brackenfold::config

// The directories are left out: they belong to the process, not to the file.
template <>
struct base::json::Fields<brackenfold::config::Default> {
  using D = brackenfold::config::Default;
  static constexpr auto value = std::tuple{
      Field("mqtt_server_uri", &D::MQTTServerURI),
      Field("mqtt_server_username", &D::MQTTUsername),
      Field("mqtt_server_password", &D::MQTTPassword),
      Field("mqtt_client_id_prefix", &D::MQTTClientIDPrefix),
      Field("info_file", &D::InfoFile),
      Field("log_file", &D::LogFile),
      Field("log_level", &D::LogLevel),
      Field("log_format", &D::LogFormat),
      Field("configured_at", &D::ConfiguredAt),
  };
};
