/*
 * Answers the commands sent to the balance guard's service. Two routes are built by hand because
 * they need the manager: one lists the eligible chargers, the other checks a chosen charger
 * against that same list before storing it. The remaining routes come from the router library's
 * helpers, which are given the configuration service and the setting descriptors. The three value
 * checks after the unnamed namespace return an error or an empty result, and their texts reach the
 * peer inside the reply to a refused set.
 */
#include "internal/balanceguard/routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "brackenfold/config/handlers.h"
#include "brackenfold/config/routes.h"
#include "brackenfold/config/setting.h"
#include "brackenfold/config/validate.h"
#include "internal/schedule/effective_control.h"
#include "trelkit/message.h"

namespace loadwarden::balanceguard {
namespace {

namespace fwconfig = brackenfold::config;
namespace router = brackenfold::router;

using C = ConfigService;

// The manager is asked anew on each command, so the answer follows the chargers known at that
// moment and not those known when the routes were built.
router::Routing eligibleDevicesRoute(std::shared_ptr<Manager> manager) {
  return router::NewRouting(
      router::NewMessageHandler([manager = std::move(manager)](
                                    const trelkit::Message& m) -> router::ProcessResult {
        return trelkit::NewObjectMessage(kEligibleDevicesReportType, kServiceName,
                                         schedule::EligibleDevices(manager->GetEligibleDevices()),
                                         {}, std::nullopt, m.Payload.get());
      }),
      router::ForService(kServiceName), router::ForType("cmd.balance_guard.get_eligible_devices"));
}

// Only one charger can be balanced: the first id is kept and must be an eligible charger's.
// The change is announced so that the guard withdraws from or takes over a charger at once.
router::Routing setControlledDevicesRoute(std::shared_ptr<C> cfg, std::shared_ptr<Manager> manager,
                                          std::shared_ptr<brackenfold::event::Manager> events) {
  return router::NewRouting(
      router::NewMessageHandler([cfg = std::move(cfg), manager = std::move(manager),
                                 events = std::move(events)](
                                    const trelkit::Message& m) -> router::ProcessResult {
        // A payload that is not an int array fails here, before anything is stored or announced.
        auto ids = m.Payload->GetIntArrayValue();
        if (!ids) return base::Fail(ids.error());
        std::vector<std::int64_t> kept;
        // For [12,15] only 12 is kept and 15 is never checked. For [15,12] the check falls on 15,
        // so an eligible second id does not rescue the command. An empty list skips the check and
        // is stored as it is, which clears the choice.
        if (!ids->empty()) kept.push_back(ids->front());
        if (!kept.empty()) {
          auto eligible = manager->GetEligibleDevices().ControllerIDs();
          if (std::find(eligible.begin(), eligible.end(), kept.front()) == eligible.end()) {
            return base::Fail(base::Error::Wrap(
                base::Error(fmt::format(
                    "config: device with id {} is not eligible for balance guard", kept.front())),
                "config: failed to validate setting"));
          }
        }
        // Store first, publish second: a handler woken by the event must find the new list in the
        // configuration. A failed store returns before the event, so no change is announced that
        // did not happen.
        if (auto r = cfg->SetBalanceGuardControlledDevices(kept); !r) return base::Fail(r.error());
        events->Publish(fwconfig::NewConfigurationChangeEvent(kServiceName, "controlled_devices"));
        // The reply carries the kept list and not the requested one, so the sender of [12,15] sees
        // [12].
        return trelkit::NewMessage("evt.config.controlled_devices_report", kServiceName,
                                   "int_array", trelkit::IntArray(kept), {}, std::nullopt,
                                   m.Payload.get());
      }),
      router::ForService(kServiceName), router::ForType("cmd.config.set_controlled_devices"));
}

}  // namespace

// Zero passes; only values below it are refused.
base::Result<void> RefuseNegativeFuseLimit(const std::int32_t& v) {
  if (v < 0) return base::Fail("config: fuse limit cannot be negative");
  return {};
}

base::Result<void> ValidSensitivity(const Sensitivity& v) { return v.Validate(); }

// The same text for every duration setting: peers match on it.
base::Result<void> RefuseNegativeDuration(const base::Duration& v) {
  // The comparison is strict, so "0s" is accepted and "-5s" is refused.
  if (v < base::Duration::zero()) {
    return base::Fail("config: upscale delay cannot be negative");
  }
  return {};
}

std::vector<router::Routing> Route(std::shared_ptr<ConfigService> cfg,
                                   std::shared_ptr<Manager> manager,
                                   std::shared_ptr<brackenfold::event::Manager> events) {
  const std::string s = kServiceName;
  // The list order is the table order: four single routes, then a get and a set for each of the
  // ten rows, 4 + 10 * 2 = 24.
  return router::Combine({
      {
          eligibleDevicesRoute(manager),
          fwconfig::RouteCmdConfigGetReport(s, [cfg] { return cfg->GetBalanceGuardConfigJSON(); }),
          fwconfig::RouteCmdConfigGetIntArray(
              s, "controlled_devices", [cfg] { return cfg->GetBalanceGuardControlledDevices(); }),
          setControlledDevicesRoute(cfg, manager, events),
      },
      fwconfig::RouteRows(cfg, events, settings::kFuseLimit, settings::kSensitivity,
                          settings::kBalancingBackoff, settings::kOverloadBackoff,
                          settings::kPhaseChangeBackoff, settings::kPauseBackoff,
                          settings::kInitialPauseInterval, settings::kGuardInterval,
                          settings::kReporterInterval, settings::kReportInternals),
  });
}

}  // namespace loadwarden::balanceguard
