/*
 * Builds the message routes through which the max guard is queried and configured. Route joins two
 * query routes, the settings report and the get and set routes of the settings into one table. The
 * queries ask the manager anew for each message, and a set of the controlled devices is first
 * checked against the manager's current list.
 */
#include "internal/maxguard/routes.h"

#include <string>
#include <utility>

#include "brackenfold/config/routes.h"
#include "brackenfold/config/setting.h"
#include "internal/schedule/effective_control.h"
#include "trelkit/message.h"

namespace loadwarden::maxguard {
namespace {

namespace fwconfig = brackenfold::config;
namespace router = brackenfold::router;

using Duration = base::Duration;
using IDs = std::vector<std::int64_t>;

// Every id must be one of the manager's eligible devices as the store knows them now.
fwconfig::Validator<IDs> eligible(std::shared_ptr<Manager> manager) {
  return [manager = std::move(manager)](const IDs& ids) -> base::Result<void> {
    // An empty list is valid without asking the manager: it clears the controlled devices, even
    // when no device is eligible.
    if (ids.empty()) return {};
    // Read once per set, so all ids are checked against the same list. With 3, 5 and 9 known,
    // [3,42,77] passes 3 and fails at 42; 77 is not looked at.
    const auto known = manager->GetEligibleDevices().ControllerIDs();
    for (auto id : ids) {
      if (!fwconfig::Contains(id, known))
        return base::Fail("config: device with id {} is not eligible for max guard", id);
    }
    return {};
  };
}

router::Routing eligibleDevicesRoute(std::shared_ptr<Manager> manager) {
  return router::NewRouting(
      router::NewMessageHandler([manager = std::move(manager)](
                                    const trelkit::Message& m) -> router::ProcessResult {
        return trelkit::NewObjectMessage("evt.max_guard.eligible_devices_report", kServiceName,
                                         schedule::EligibleDevices(manager->GetEligibleDevices()),
                                         {}, std::nullopt, m.Payload.get());
      }),
      router::ForService(kServiceName), router::ForType("cmd.max_guard.get_eligible_devices"));
}

router::Routing energyStatusRoute(std::shared_ptr<Manager> manager) {
  return router::NewRouting(
      router::NewMessageHandler(
          [manager = std::move(manager)](const trelkit::Message& m) -> router::ProcessResult {
            auto status = manager->EnergyStatus();
            // The manager's error is returned unchanged, so its text is what the requester reads
            // in the error report.
            if (!status) return base::Fail(status.error());
            return trelkit::NewObjectMessage("evt.max_guard.energy_status_report", kServiceName,
                                             status->Report(), {}, std::nullopt, m.Payload.get());
          }),
      router::ForService(kServiceName), router::ForType("cmd.max_guard.get_energy_status"));
}

}  // namespace

std::vector<router::Routing> Route(std::shared_ptr<ConfigService> cfg,
                                   std::shared_ptr<Manager> manager,
                                   std::shared_ptr<brackenfold::event::Manager> events) {
  const std::string s = kServiceName;
  // The order here is the order of the table: 3 single routes, then a get and a set for each of 9
  // settings, 21 in all. The controlled devices have a call of their own because they need the
  // extra validator, which splits the other settings into two groups.
  return router::Combine({
      {
          eligibleDevicesRoute(manager),
          energyStatusRoute(manager),
          fwconfig::RouteCmdConfigGetReport(s, [cfg] { return cfg->GetMaxGuardConfigJSON(); }),
      },
      fwconfig::RouteRows(cfg, events, settings::kHourlyEnergyLimit),
      fwconfig::RouteRow(cfg, settings::kControlledDevices, events, {eligible(manager)}),
      fwconfig::RouteRows(cfg, events, settings::kSafetyBuffer, settings::kGuardInterval,
                          settings::kPowerRefreshInterval, settings::kScaleDownPeriod,
                          settings::kTolerancePeriod, settings::kMinimalTimeLeft,
                          settings::kReporterInterval),
  });
}

}  // namespace loadwarden::maxguard
