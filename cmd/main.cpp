// The loadwarden service: reads its settings, sets up logging, builds the application and runs it
// until a signal or a factory reset ends it.
//
// Exit status 0 after a clean stop or a completed factory reset, 1 after a fatal log line.
#include <string>

#include "base/log.h"
#include "brackenfold/bootstrap/bootstrap.h"
#include "brackenfold/root/app.h"
#include "cmd/graph.h"
#include "internal/config/service.h"

namespace {

namespace log = base::log;
namespace bootstrap = brackenfold::bootstrap;
using loadwarden::cmd::Graph;

int Execute(int argc, const char* const argv[]) {
  const std::string config_dir = bootstrap::GetConfigurationDirectory(argc, argv);
  const std::string work_dir = bootstrap::GetWorkingDirectory();
  auto config = loadwarden::config::NewConfigService(config_dir, work_dir);
  if (auto r = config->Load(); !r) {
    log::Fatal("failed to load configuration", {{"error", r.error().Text()}});
  }
  config->Model().Initialize();
  const auto& model = config->Model();
  bootstrap::InitializeLogger(model.LogFile, model.LogLevel, model.LogFormat);

  Graph graph{config};
  auto app = graph.Build();
  if (!app) log::Fatal("failed to build the core application", {{"error", app.error().Text()}});
  if (auto r = (*app)->Run(); !r) {
    log::Fatal("failed to start the core application", {{"error", r.error().Text()}});
  }
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  // First, so that every thread of the process leaves the stop signals to the application, and a
  // stop during the start ends it at once.
  brackenfold::root::TakeStopSignals();
  return Execute(argc, argv);
}
