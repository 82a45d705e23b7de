/*
 * Builds the max guard's reporter by instantiating the schedule package's template over the
 * Reporter interface, so ReportEligibleDevices gets its body there and only the service name is
 * fixed here.
 */
#include "internal/maxguard/reporter.h"

#include <utility>

#include "internal/schedule/eligible_devices_reporter.h"

namespace loadwarden::maxguard {

std::shared_ptr<Reporter> NewReporter(
    std::shared_ptr<trelkit::Publisher> mqtt, std::shared_ptr<Manager> manager,
    brackenfold::adapter::cache::ReportingStrategy strategy,
    std::shared_ptr<brackenfold::adapter::cache::ReportingCache> cache) {
  return std::make_shared<schedule::EligibleDevicesReporterAs<Reporter>>(
      kServiceName, std::move(mqtt), std::move(manager), std::move(strategy), std::move(cache));
}

}  // namespace loadwarden::maxguard
