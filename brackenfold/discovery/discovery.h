#pragma once
// The answer to service discovery: the record that describes this service to the hub, and the
// routing that sends it for every "cmd.discovery.request" on the discovery topic.
//
//   auto routing = discovery::Route(discovery::Resource{.ResourceName = "loadwarden", ...});
//
// Every key of the record is always written; a map that was never filled is written as null. The
// routing holds its own copy of the record and may run on any worker.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "brackenfold/router/routing.h"

namespace brackenfold::discovery {

inline constexpr std::string_view kDiscoveryTopic = "pt:j1/mt:cmd/rt:discovery";

using TextMap = std::optional<std::map<std::string, std::string>>;

struct AppInfo {
  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

struct AdapterInfo {
  std::string FwVersion{};
  std::string Technology{};
  TextMap HwDependency{};
  std::string NetworkManagementType{};
};

struct Resource {
  std::string ResourceName{};
  std::string ResourceType{};
  std::string ResourceFullName{};
  std::string Description{};
  std::string Author{};
  std::string Version{};
  std::string PackageName{};
  std::string State{};
  discovery::AppInfo AppInfo{};
  discovery::AdapterInfo AdapterInfo{};
  bool ConfigRequired = false;
  TextMap Configs{};
  TextMap Props{};
  std::string DocURL{};
  bool IsInstanceConfigurable = false;
  std::string InstanceID{};
};

// Answers with "evt.discovery.report", service "system", value type "object", the record as
// value, to the request's "resp_to" or else to pt:j1/mt:evt/rt:discovery.
std::shared_ptr<router::MessageHandler> Handle(Resource resource);
// Voters: the discovery topic, then the type "cmd.discovery.request".
router::Routing Route(Resource resource);

}  // namespace brackenfold::discovery

template <>
struct base::json::Fields<brackenfold::discovery::AppInfo> {
  static constexpr auto value = std::tuple{};
};

template <>
struct base::json::Fields<brackenfold::discovery::AdapterInfo> {
  using T = brackenfold::discovery::AdapterInfo;
  static constexpr auto value =
      std::tuple{Field("fw_version", &T::FwVersion), Field("technology", &T::Technology),
                 Field("hw_dependency", &T::HwDependency),
                 Field("network_management_type", &T::NetworkManagementType)};
};

template <>
struct base::json::Fields<brackenfold::discovery::Resource> {
  using T = brackenfold::discovery::Resource;
  static constexpr auto value =
      std::tuple{Field("resource_name", &T::ResourceName),
                 Field("resource_type", &T::ResourceType),
                 Field("resource_full_name", &T::ResourceFullName),
                 Field("description", &T::Description),
                 Field("author", &T::Author),
                 Field("version", &T::Version),
                 Field("package_name", &T::PackageName),
                 Field("state", &T::State),
                 Field("app_info", &T::AppInfo),
                 Field("adapter_info", &T::AdapterInfo),
                 Field("config_required", &T::ConfigRequired),
                 Field("configs", &T::Configs),
                 Field("props", &T::Props),
                 Field("doc_url", &T::DocURL),
                 Field("is_instance_configurable", &T::IsInstanceConfigurable),
                 Field("instance_id", &T::InstanceID)};
};
