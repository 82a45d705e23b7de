// The loadwarden service: reads its settings, sets up logging, builds the application and runs it
// until a signal or a factory reset ends it.
//
// Exit status 0 after a clean stop or a completed factory reset, 1 after a fatal log line.
#include <string>

#include "base/log.h"
#include "brackenfold/bootstrap/bootstrap.h"
#include "brackenfold/root/app.h"
#include "cmd/graph.h"
#include "cmd/settings.h"

namespace {

namespace log = base::log;
namespace bootstrap = brackenfold::bootstrap;
using loadwarden::cmd::Graph;
using loadwarden::cmd::Settings;

int Execute() {
  const std::string config_dir = bootstrap::GetConfigurationDirectory();
  const std::string work_dir = bootstrap::GetWorkingDirectory();
  auto config = loadwarden::cmd::LoadConfig(work_dir, config_dir);
  if (!config) log::Fatal("failed to load configuration", {{"error", config.error().Text()}});
  bootstrap::InitializeLogger(config->LogFile, config->LogLevel, config->LogFormat);

  Graph graph{Settings(*std::move(config))};
  auto app = graph.Build();
  if (!app) log::Fatal("failed to build the core application", {{"error", app.error().Text()}});
  if (auto r = (*app)->Run(); !r) {
    log::Fatal("failed to start the core application", {{"error", r.error().Text()}});
  }
  return 0;
}

}  // namespace

int main() {
  // First, so that every thread of the process leaves the stop signals to the application, and a
  // stop during the start ends it at once.
  brackenfold::root::TakeStopSignals();
  return Execute();
}
