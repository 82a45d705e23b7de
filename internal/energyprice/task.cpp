// The reporting task and the price-setting handler of the energy price manager.
#include <chrono>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/time.h"
#include "brackenfold/config/handlers.h"
#include "internal/energyprice/routes.h"

namespace loadwarden::energyprice {
namespace {

// Used both in the handler's name and in its failure log line, so changing it alters the two
// together.
constexpr std::string_view kConfigurationChange = "configuration_change";
// Kept byte for byte, "failed refresh during" included, for the hub's peers that read it in the
// log.
constexpr char kRefreshFailed[] = "{}: failed refresh during {}";

}  // namespace

std::vector<brackenfold::task::Task> Task(const std::shared_ptr<ConfigService>& cfg,
                                          std::shared_ptr<Manager> manager) {
  // Captures the shared pointer by copy, which keeps the manager alive as long as the task exists.
  // The lambda returns nothing, so a failed send shows up only in the log.
  auto report = [manager] {
    if (auto r = manager->SendReport(); !r) {
      base::log::Error(fmt::format("{}: failed to send energy price report", kServiceName),
                       {{"error", r.error().Text()}});
    }
  };
  // Passed as a callable and not as a value computed here, so the answer can follow later
  // configuration changes.
  auto configured = [manager] { return manager->IsConfigured(); };
  // The configured interval is read once, when the task is built, and goes in together with the
  // setting's name and its fallback.
  return {brackenfold::task::New(
      std::move(report),
      brackenfold::task::IntervalSetting(kServiceName, "reporting_interval",
                                         cfg->GetEnergyPriceReportingInterval(),
                                         settings::kReportingInterval.Fallback),
      std::move(configured))};
}

brackenfold::event::Handler NewConfigurationEventHandler(std::shared_ptr<Manager> manager) {
  namespace fwconfig = brackenfold::config;
  const std::string service(kServiceName);
  std::vector<brackenfold::event::Filter> changes;
  // One filter per price setting. They are joined with Or below, so a change to a single setting
  // is enough to trigger a refresh.
  for (auto setting : kPriceSettings) {
    changes.push_back(fwconfig::WaitForConfigurationUpdate(service, std::string(setting)));
  }
  return brackenfold::event::NewHandler(
      fmt::format("{}_{}_handler", kServiceName, kConfigurationChange),
      [manager = std::move(manager)](const brackenfold::event::Event&) {
        // The event itself is ignored: whichever setting changed, the whole refresh runs. An error
        // ends here in the log, as the callback has no result to return.
        if (auto r = manager->Refresh(); !r) {
          base::log::Error(fmt::format(kRefreshFailed, kServiceName, kConfigurationChange),
                           {{"error", r.error().Text()}});
        }
      },
      10, {brackenfold::event::Or(std::move(changes))});
}

}  // namespace loadwarden::energyprice
