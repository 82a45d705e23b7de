#include "internal/priceguard/reporter.h"

#include <mutex>
#include <utility>

#include "brackenfold/adapter/cache/cache.h"
#include "internal/schedule/effective_control.h"
#include "trelkit/message.h"

namespace loadwarden::priceguard {
namespace {

namespace cache = brackenfold::adapter::cache;

class reporter final : public Reporter {
 public:
  reporter(std::shared_ptr<trelkit::Publisher> mqtt, std::shared_ptr<Manager> manager)
      : mqtt_(std::move(mqtt)), manager_(std::move(manager)) {}

  base::Result<void> ReportEligibleDevices() override {
    std::lock_guard lock(lock_);
    auto devices = schedule::EligibleDevices(manager_->GetEligibleDevices());
    if (!cache_.ReportRequired(strategy_, kEligibleDevicesReportType, "", devices)) return {};
    auto msg = trelkit::NewObjectMessage(kEligibleDevicesReportType, kServiceName, devices);
    if (auto r = mqtt_->PublishToTopic(kReportTopic, *msg); !r) {
      return base::Fail(base::Error::Wrap(
          r.error(), "{}: failed to publish eligible devices report", kServiceName));
    }
    cache_.Reported(kEligibleDevicesReportType, "", std::move(devices));
    return {};
  }

 private:
  std::mutex lock_;  // one report at a time, from asking the cache to recording in it
  const std::shared_ptr<trelkit::Publisher> mqtt_;
  const std::shared_ptr<Manager> manager_;
  const cache::ReportingStrategy strategy_ = cache::ReportOnChangeOnly();
  cache::ReportingCache cache_;
};

}  // namespace

std::shared_ptr<Reporter> NewReporter(std::shared_ptr<trelkit::Publisher> mqtt,
                                      std::shared_ptr<Manager> manager) {
  return std::make_shared<reporter>(std::move(mqtt), std::move(manager));
}

}  // namespace loadwarden::priceguard
