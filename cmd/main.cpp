// The loadwarden service: reads its settings, sets up logging, builds the application and runs it
// until a signal or a factory reset ends it.
//
// Exit status 0 after a clean stop or a completed factory reset, 1 after a fatal log line.
#include <memory>
#include <string>

#include "base/log.h"
#include "brackenfold/bootstrap/bootstrap.h"
#include "brackenfold/config/default.h"
#include "brackenfold/database/database.h"
#include "brackenfold/discovery/discovery.h"
#include "brackenfold/root/app.h"
#include "brackenfold/router/topic_pattern.h"
#include "trelkit/transport.h"

namespace {

namespace log = base::log;
using namespace brackenfold;

constexpr const char* kServiceName = "loadwarden";
// The maker's support address, named in the discovery answer; set by the build.
constexpr const char* kSupportAddress = LW_SUPPORT_ADDRESS;

discovery::Resource ServiceResource() {
  return discovery::Resource{.ResourceName = kServiceName,
                             .ResourceType = "app",
                             .ResourceFullName = "Loadwarden",
                             .Author = kSupportAddress,
                             .Version = "1",
                             .IsInstanceConfigurable = false,
                             .InstanceID = "1"};
}

std::shared_ptr<trelkit::MqttTransport> NewTransport(const config::Default& settings) {
  auto mqtt = trelkit::NewMqttTransport(settings.MQTTServerURI, settings.MQTTClientIDPrefix,
                                        settings.MQTTUsername, settings.MQTTPassword, true, 1, 1);
  mqtt->SetDefaultSource(kServiceName);
  return mqtt;
}

base::Result<std::unique_ptr<root::App>> Build(const config::Default& settings) {
  auto mqtt = NewTransport(settings);
  auto database = database::NewDatabase(settings.WorkDir);
  if (!database) log::Fatal("failed to initialize database", {{"error", database.error().Text()}});
  return root::NewCoreAppBuilder()
      .WithMQTT(mqtt)
      .WithServiceDiscovery(ServiceResource())
      .WithTopicSubscription(router::TopicPatternApplication(kServiceName).String())
      .WithServices(*database)
      .WithResetter(*database)
      .Build();
}

int Execute() {
  const std::string config_dir = bootstrap::GetConfigurationDirectory();
  const std::string work_dir = bootstrap::GetWorkingDirectory();
  config::Default settings = config::NewCanonicalDefault(work_dir, config_dir);
  auto storage = config::NewCanonicalStorage(settings, work_dir, config_dir);
  if (auto r = storage->Load(); !r) {
    log::Fatal("failed to load configuration", {{"error", r.error().Text()}});
  }
  bootstrap::InitializeLogger(settings.LogFile, settings.LogLevel, settings.LogFormat);

  auto app = Build(settings);
  if (!app) log::Fatal("failed to build the core application", {{"error", app.error().Text()}});
  if (auto r = (*app)->Run(); !r) {
    log::Fatal("failed to start the core application", {{"error", r.error().Text()}});
  }
  return 0;
}

}  // namespace

int main() {
  // First, so that every thread of the process leaves the stop signals to the application.
  root::BlockStopSignals();
  return Execute();
}
