#pragma once
// A guard's eligible-devices report: the devices the guard may control, by device id, published
// as "evt.<service>.eligible_devices_report" on loadwarden's event topic
// ("pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1") whenever the strategy asks for it, by default
// whenever the list differs from the one last published.
//
//   auto reporter = std::make_shared<EligibleDevicesReporterAs<maxguard::Reporter>>(
//       "max_guard", mqtt, manager);             // the guard's own Reporter interface
//   if (auto r = reporter->ReportEligibleDevices(); !r) log::Error(...);
//
// A failed publication is not recorded, so the next occasion sends the report again. The cache
// lives in memory only: after a restart the first report is always sent.
//
// Ownership: keeps the publisher, the provider and the cache it is given (a cache of its own
// unless one is passed). Thread-safe: one mutex makes reports one at a time, from asking the cache
// to recording in it, so two callers never send the same list twice.
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "brackenfold/adapter/cache/cache.h"
#include "internal/schedule/scheduler.h"
#include "trelkit/publisher.h"

namespace loadwarden::schedule {

class EligibleDevicesReporter {
 public:
  // `service` is the guard's service name ("max_guard"): it names the report type, the sender of
  // the message and the failure text.
  EligibleDevicesReporter(std::string service, std::shared_ptr<trelkit::Publisher> publisher,
                          std::shared_ptr<const EligibleDevicesProvider> provider,
                          brackenfold::adapter::cache::ReportingStrategy strategy =
                              brackenfold::adapter::cache::ReportOnChangeOnly(),
                          std::shared_ptr<brackenfold::adapter::cache::ReportingCache> cache =
                              std::make_shared<brackenfold::adapter::cache::ReportingCache>(
                                  // check-time: on change only, its report times are never read
                                  base::SystemClock::Instance()));

  // Publishes the eligible devices when the strategy asks for it; a failed publication is
  // "<service>: failed to publish eligible devices report: ...".
  base::Result<void> ReportEligibleDevices();

 private:
  std::mutex lock_;  // one report at a time: ask the cache, publish and record as one step
  const std::string service_;
  const std::string reportType_;
  const std::shared_ptr<trelkit::Publisher> publisher_;
  const std::shared_ptr<const EligibleDevicesProvider> provider_;
  const brackenfold::adapter::cache::ReportingStrategy strategy_;
  const std::shared_ptr<brackenfold::adapter::cache::ReportingCache> cache_;
};

// The shared reporter behind a guard's own reporter interface, any interface whose one pure
// member is `base::Result<void> ReportEligibleDevices()`, so the guard's callers and test doubles
// keep the interface they know. Built with EligibleDevicesReporter's arguments.
template <class Interface>
class EligibleDevicesReporterAs final : public Interface {
 public:
  template <class... Args>
  explicit EligibleDevicesReporterAs(Args&&... args) : reporter_(std::forward<Args>(args)...) {}

  base::Result<void> ReportEligibleDevices() override { return reporter_.ReportEligibleDevices(); }

 private:
  EligibleDevicesReporter reporter_;
};

}  // namespace loadwarden::schedule
