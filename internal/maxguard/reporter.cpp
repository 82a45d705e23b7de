#include "internal/maxguard/reporter.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/schedule/effective_control.h"
#include "trelkit/message.h"

namespace loadwarden::maxguard {
namespace {

namespace cache = brackenfold::adapter::cache;

constexpr const char* kReportTopic = "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1";

class reporter final : public Reporter {
 public:
  reporter(std::shared_ptr<trelkit::Publisher> mqtt, std::shared_ptr<Manager> manager,
           cache::ReportingStrategy strategy, std::shared_ptr<cache::ReportingCache> cache)
      : mqtt_(std::move(mqtt)),
        manager_(std::move(manager)),
        strategy_(std::move(strategy)),
        cache_(std::move(cache)) {}

  base::Result<void> ReportEligibleDevices() override {
    std::lock_guard lock(lock_);
    auto devices = schedule::EligibleDevices(manager_->GetEligibleDevices());
    if (!cache_->ReportRequired(strategy_, kEligibleDevicesReportType, "", devices)) return {};
    auto msg = trelkit::NewObjectMessage(kEligibleDevicesReportType, kServiceName, devices);
    if (auto r = mqtt_->PublishToTopic(topic_, *msg); !r) {
      return base::Fail(base::Error::Wrap(
          r.error(), "{}: failed to publish eligible devices report", kServiceName));
    }
    cache_->Reported(kEligibleDevicesReportType, "", std::move(devices));
    return {};
  }

 private:
  std::mutex lock_;  // one report at a time: ask the cache, publish and record as one step
  const std::shared_ptr<trelkit::Publisher> mqtt_;
  const std::shared_ptr<Manager> manager_;
  const std::string topic_ = kReportTopic;
  const cache::ReportingStrategy strategy_;
  const std::shared_ptr<cache::ReportingCache> cache_;
};

}  // namespace

std::shared_ptr<Reporter> NewReporter(std::shared_ptr<trelkit::Publisher> mqtt,
                                      std::shared_ptr<Manager> manager,
                                      cache::ReportingStrategy strategy,
                                      std::shared_ptr<cache::ReportingCache> cache) {
  return std::make_shared<reporter>(std::move(mqtt), std::move(manager), std::move(strategy),
                                    std::move(cache));
}

}  // namespace loadwarden::maxguard
