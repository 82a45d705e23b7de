#pragma once
// The commands of the service "schedule": the stored and the in-memory schedule, the effective
// schedule per device, the held balancing actions, the scaling and balancing logs, the user's
// overrides (add and remove), and the get and set routes of the five schedule settings.
//
//   auto routes = schedule::Route(cfg, scheduler, logger);   // 18 routes, in a fixed order
//   builder.WithRouting(router::Combine({..., std::move(routes), ...}));
//
// Every route votes on the service "schedule" and its own message type, and answers with service
// "schedule"; a failure is the router's error report. Only the two user tiers "override" and
// "forced_override" can be removed: the guards' spans keep a device scaled down or paused and
// end by their own guard's rules, so a user command never cuts them short.
//
// The routes share the components they are given and keep nothing between messages; the router
// runs them on several workers at once, and the scheduler, the logger and the configuration
// service each guard themselves.
#include <memory>
#include <vector>

#include "brackenfold/router/routing.h"
#include "internal/schedule/config_service.h"
#include "internal/schedule/operation_log.h"
#include "internal/schedule/scheduler.h"

namespace loadwarden::schedule {

std::vector<brackenfold::router::Routing> Route(std::shared_ptr<ConfigService> cfg,
                                                std::shared_ptr<Scheduler> scheduler,
                                                std::shared_ptr<OperationLogger> logger);

}  // namespace loadwarden::schedule
