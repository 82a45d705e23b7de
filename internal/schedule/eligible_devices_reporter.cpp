/*
 * Takes the provider's current list of eligible devices, asks the cache whether the strategy wants
 * it sent, publishes it and then records it, with one mutex held throughout.
 */
#include "internal/schedule/eligible_devices_reporter.h"

#include <fmt/format.h>

#include "internal/schedule/effective_control.h"
#include "trelkit/message.h"

namespace loadwarden::schedule {
namespace {

constexpr const char* kEligibleDevicesReportTopic = "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1";

}  // namespace

// reportType_ is formatted from the member service_, not from the parameter, which has been moved
// from by then. This needs service_ to stay declared before reportType_ in the class.
EligibleDevicesReporter::EligibleDevicesReporter(
    std::string service, std::shared_ptr<trelkit::Publisher> publisher,
    std::shared_ptr<const EligibleDevicesProvider> provider,
    brackenfold::adapter::cache::ReportingStrategy strategy,
    std::shared_ptr<brackenfold::adapter::cache::ReportingCache> cache)
    : service_(std::move(service)),
      reportType_(fmt::format("evt.{}.eligible_devices_report", service_)),
      publisher_(std::move(publisher)),
      provider_(std::move(provider)),
      strategy_(std::move(strategy)),
      cache_(std::move(cache)) {}

base::Result<void> EligibleDevicesReporter::ReportEligibleDevices() {
  std::lock_guard lock(lock_);
  auto devices = EligibleDevices(provider_->GetEligibleDevices());
  if (!cache_->ReportRequired(strategy_, reportType_, "", devices)) return {};
  auto msg = trelkit::NewObjectMessage(reportType_, service_, devices);
  if (auto r =
          publisher_->PublishToTopic(kEligibleDevicesReportTopic, *msg, trelkit::Delivery::kKept);
      !r) {
    return base::Fail(
        base::Error::Wrap(r.error(), "{}: failed to publish eligible devices report", service_));
  }
  // Comes after the publish so that the cache holds what was really sent. It is also the last use
  // of the list, so it can be moved here.
  cache_->Reported(reportType_, "", std::move(devices));
  return {};
}

}  // namespace loadwarden::schedule
