#pragma once
// The max guard's eligible-devices report: the devices the max guard may control, by device id,
// published on the service's event topic ("evt.max_guard.eligible_devices_report") whenever the
// list differs from the one last published, by a periodic task and after every device refresh.
//
//   auto reporter = NewReporter(mqtt, manager, cache::ReportOnChangeOnly(),
//                               std::make_shared<cache::ReportingCache>(clock));
//   handlers.push_back(NewDeviceRefreshEventHandler(reporter));   // tasks.h
//
// A failed publication is not recorded, so the next occasion sends the report again. The cache
// lives in memory only: after a restart the first report is always sent.
//
// Ownership: built once at start-up and shared by the task and the event handler; it keeps the
// cache it is given. Thread-safe: one mutex makes reports one at a time, so two callers never
// send the same list twice.
#include <memory>

#include "base/error.h"
#include "brackenfold/adapter/cache/cache.h"
#include "internal/maxguard/manager.h"
#include "trelkit/publisher.h"

namespace loadwarden::maxguard {

inline constexpr const char* kEligibleDevicesReportType = "evt.max_guard.eligible_devices_report";

class Reporter {
 public:
  virtual ~Reporter() = default;
  // Publishes the eligible devices when the strategy asks for it; a failed publication is
  // "max_guard: failed to publish eligible devices report: ...".
  virtual base::Result<void> ReportEligibleDevices() = 0;
};

// Reports to "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1" through `mqtt`.
std::shared_ptr<Reporter> NewReporter(
    std::shared_ptr<trelkit::Publisher> mqtt, std::shared_ptr<Manager> manager,
    brackenfold::adapter::cache::ReportingStrategy strategy,
    std::shared_ptr<brackenfold::adapter::cache::ReportingCache> cache);

}  // namespace loadwarden::maxguard
