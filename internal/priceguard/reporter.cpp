/*
 * Builds the price guard's reporter from the schedule package's EligibleDevicesReporterAs
 * template, which supplies the whole implementation behind the Reporter interface.
 */
#include "internal/priceguard/reporter.h"

#include <utility>

#include "internal/schedule/eligible_devices_reporter.h"

namespace loadwarden::priceguard {

std::shared_ptr<Reporter> NewReporter(std::shared_ptr<trelkit::Publisher> mqtt,
                                      std::shared_ptr<Manager> manager) {
  return std::make_shared<schedule::EligibleDevicesReporterAs<Reporter>>(
      kServiceName, std::move(mqtt), std::move(manager));
}

}  // namespace loadwarden::priceguard
