/*
 * Builds the message routes of the price guard and the checks behind its settings. Two queries ask
 * the manager anew for each request; the setting routes read and write the configuration, with the
 * controlled devices and charging schedules checked before they are stored. The helpers at the top
 * fix the service name for the two queries and their replies, so such a route only names its type
 * and does its work. A failed step is returned as an error result instead of a reply.
 */
#include "internal/priceguard/routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/peer_text.h"
#include "brackenfold/config/routes.h"
#include "brackenfold/config/setting.h"
#include "brackenfold/config/validate.h"
#include "internal/schedule/effective_control.h"
#include "trelkit/message.h"

namespace loadwarden::priceguard {
namespace {

namespace fwconfig = brackenfold::config;
namespace router = brackenfold::router;
using base::Error;
using base::Fail;
using base::Result;

// Both filters must match, service and type, before the processor sees a message.
router::Routing command(std::string type, router::MessageProcessor processor) {
  return router::NewRouting(router::NewMessageHandler(std::move(processor)),
                            router::ForService(kServiceName), router::ForType(std::move(type)));
}

// T is deduced, so the device list and the optimisation schedule share this one way into an object
// message.
template <typename T>
router::ProcessResult reply(std::string type, const T& value, const trelkit::Message& request) {
  return trelkit::NewObjectMessage(std::move(type), kServiceName, value, {}, std::nullopt,
                                   request.Payload.get());
}

router::Routing eligibleDevicesRoute(std::shared_ptr<Manager> manager) {
  return command("cmd.price_guard.get_eligible_devices",
                 [manager = std::move(manager)](const trelkit::Message& m) {
                   // Answered every time, whatever the reporter last published.
                   return reply(kEligibleDevicesReportType,
                                schedule::EligibleDevices(manager->GetEligibleDevices()), m);
                 });
}

router::Routing optimizationScheduleRoute(std::shared_ptr<Manager> manager) {
  return command(
      "cmd.price_guard.get_optimization_schedule",
      [manager = std::move(manager)](const trelkit::Message& m) -> router::ProcessResult {
        // The category is the bare string value of the message; any other value type ends here,
        // before the manager is asked.
        auto category = m.Payload->GetStringValue();
        if (!category) {
          return Fail(
              Error::Wrap(category.error(), "adapter: provided category has an incorrect format"));
        }
        if (auto r = validateCategory(*category); !r)
          return Fail(Error::Wrap(r.error(), "adapter: provided category is invalid"));
        return reply("evt.price_guard.optimization_schedule_report",
                     manager->GetOptimizationSchedule(*category), m);
      });
}

}  // namespace

Result<void> validateControlledDevices(const devicemanager::Controllers& eligible,
                                       const std::vector<std::int64_t>& ids) {
  // The ids are fetched once for the whole list. With 5 and 9 allowed, [5, 13] passes 5 and fails
  // at 13; repeated ids such as [5, 5] pass.
  const auto allowed = eligible.ControllerIDs();
  for (std::int64_t id : ids) {
    if (std::ranges::find(allowed, id) == allowed.end())
      return Fail("config: device with id {} is not eligible for price guard", id);
  }
  return {};
}

Result<void> validateCategory(const std::string& category) {
  const auto& allowed = validCategories();
  if (std::ranges::find(allowed, category) != allowed.end()) return {};
  // The category is the sender's own text, so it goes through QuotePeerText before it enters the
  // message; a plain heating comes out as it is.
  return Fail("config: category must be one of {}, got {} instead", fmt::join(allowed, ", "),
              base::QuotePeerText(category));
}

std::vector<router::Routing> Route(std::shared_ptr<ConfigService> cfg,
                                   std::shared_ptr<Manager> manager,
                                   std::shared_ptr<brackenfold::event::Manager> eventManager,
                                   std::shared_ptr<ChargingSchedulesValidator> validator) {
  using IDs = std::vector<std::int64_t>;
  using Schedules = std::optional<ChargingSchedules>;
  const std::string s = kServiceName;
  const fwconfig::RoutingOptions announced = {fwconfig::WithConfigurationChangeEvent(eventManager)};

  // Asks the manager at each set, so a device that has stopped being eligible since start-up is
  // refused.
  auto eligibleOnly = [manager](const IDs& ids) {
    return validateControlledDevices(manager->GetEligibleDevices(), ids);
  };
  // A null list clears the schedules and has nothing to check.
  auto schedulesValid = [validator = std::move(validator)](const Schedules& v) -> Result<void> {
    return v ? validator->Validate(*v) : Result<void>{};
  };

  // The order of the groups is pinned by routes_test: three queries, two routes for the controlled
  // devices, four for the percentile and the interval, then set and get of the charging schedule.
  return router::Combine({
      {
          eligibleDevicesRoute(manager),
          optimizationScheduleRoute(manager),
          fwconfig::RouteCmdConfigGetReport(s, [cfg] { return cfg->GetPriceGuardConfigJSON(); }),
      },
      fwconfig::RouteRow(cfg, settings::kControlledDevices, eventManager, {eligibleOnly}),
      fwconfig::RouteRows(cfg, eventManager, settings::kDemarcationPercentile,
                          settings::kReporterInterval),
      {
          // The app says "charging_schedule"; the configuration keeps "charging_schedules".
          fwconfig::RouteCmdConfigSetObject<Schedules>(
              s, "charging_schedule",
              fwconfig::Validate<Schedules>(
                  [cfg](const Schedules& v) { return cfg->Set(settings::kChargingSchedules, v); },
                  {schedulesValid}),
              announced),
          fwconfig::RouteCmdConfigGetObject(
              s, "charging_schedule", [cfg] { return cfg->GetPriceGuardChargingSchedules(); }),
      },
  });
}

}  // namespace loadwarden::priceguard
