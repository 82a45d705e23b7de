// The loadwarden service: reads its settings, sets up logging, builds the application and runs it
// until a signal or a factory reset ends it.
//
// Exit status 0 after a clean stop or a completed factory reset, 1 after a fatal log line.
#include <malloc.h>

#include <string>

#include "base/environment.h"
#include "base/log.h"
#include "brackenfold/bootstrap/bootstrap.h"
#include "brackenfold/root/app.h"
#include "cmd/graph.h"
#include "internal/config/service.h"
#include "trelkit/message.h"

namespace {

namespace log = base::log;
namespace bootstrap = brackenfold::bootstrap;
using loadwarden::cmd::Graph;

int Execute(base::Environment& env, int argc, const char* const argv[]) {
  // The log's times come from it once the logger is set up, and the messages' creation times from
  // now on; both go back to the operating system's before it goes, for whatever logs or sends
  // while the process ends.
  trelkit::SetCreationClock(&env);
  struct OwnClocks {
    ~OwnClocks() {
      log::SetClock(nullptr);
      trelkit::SetCreationClock(nullptr);
    }
  } ownClocks;
  const std::string config_dir = bootstrap::GetConfigurationDirectory(argc, argv);
  const std::string work_dir = bootstrap::GetWorkingDirectory();
  auto config = loadwarden::config::NewConfigService(config_dir, work_dir, env);
  if (auto r = config->Load(); !r) {
    log::Fatal("failed to load configuration", {{"error", r.error().Text()}});
  }
  config->Model().Initialize();
  const auto& model = config->Model();
  bootstrap::InitializeLogger(env, model.LogFile, model.LogLevel, model.LogFormat);

  Graph graph{config, env};
  auto app = graph.Build();
  if (!app) log::Fatal("failed to build the core application", {{"error", app.error().Text()}});
  if (auto r = (*app)->Run(); !r) {
    log::Fatal("failed to start the core application", {{"error", r.error().Text()}});
  }
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  // First, so that it outlives everything that reads its clocks or waits on it. It starts no
  // thread of its own.
  const auto env = base::NewSystemEnvironment();
  // Before any other thread, so that every thread of the process leaves the stop signals to the
  // application, and a stop during the start ends it at once.
  brackenfold::root::TakeStopSignals(*env);
  // Fixed allocator thresholds, before any thread has an arena. glibc raises its mmap threshold to
  // the largest block freed so far (up to 32 MiB), so after one large request the parse of a 4 MiB
  // body and its DOM come from the arenas' heaps and stay there as free memory that malloc_trim
  // cannot return; ten such requests left the process at 146 MB resident. With the thresholds
  // fixed, blocks of 128 kB and more are mapped and unmapped on their own, and a heap gives back
  // its free top beyond 128 kB.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  return Execute(*env, argc, argv);
}
