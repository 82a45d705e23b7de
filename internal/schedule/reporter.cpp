#include "internal/schedule/reporter.h"

#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/time.h"
#include "brackenfold/adapter/cache/cache.h"
#include "brackenfold/config/handlers.h"
#include "trelkit/message.h"

namespace loadwarden::schedule {

namespace {

namespace cache = brackenfold::adapter::cache;
namespace event = brackenfold::event;
using base::Error;

constexpr const char* kReportType = "evt.schedule.effective_schedule_report";
constexpr const char* kReportTopic = "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1";

class reporter final : public Reporter {
 public:
  reporter(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<trelkit::Publisher> mqtt)
      : mqtt_(std::move(mqtt)), scheduler_(std::move(scheduler)) {}

  base::Result<void> ReportEffectiveSchedule() override {
    std::lock_guard lock(lock_);
    scheduler_->EffectiveScheduleInto(report_);
    if (!cache_.ReportRequired(strategy_, kReportType, "", report_)) return {};
    auto msg = trelkit::NewObjectMessage(kReportType, kServiceName, report_);
    if (auto r = mqtt_->PublishToTopic(kReportTopic, *msg, trelkit::Delivery::kKept); !r) {
      return base::Fail(
          Error::Wrap(r.error(), "{}: failed to publish effective schedule report", kServiceName));
    }
    cache_.Reported(kReportType, "", report_);
    return {};
  }

 private:
  std::mutex lock_;  // one report at a time, from asking the cache to recording in it
  // The last one made, kept for its memory: it is made on every guard cycle and differs from
  // the one reported far less often, and a household's list is fresh pages of the system each
  // time it is made anew.
  EffectiveSchedule report_;
  const std::shared_ptr<trelkit::Publisher> mqtt_;
  const std::shared_ptr<Scheduler> scheduler_;
  const cache::ReportingStrategy strategy_ = cache::ReportOnChangeOnly();
  // check-time: it reports on change only, so its report times are never read
  cache::ReportingCache cache_{base::SystemClock::Instance()};
};

void logFailure(std::string_view message, const base::Result<void>& r) {
  if (!r) base::log::Error(message, {{"error", r.error().Text()}});
}

}  // namespace

std::shared_ptr<Reporter> NewReporter(std::shared_ptr<Scheduler> scheduler,
                                      std::shared_ptr<trelkit::Publisher> mqtt) {
  return std::make_shared<reporter>(std::move(scheduler), std::move(mqtt));
}

event::Handler NewScheduleProcessedEventHandler(std::shared_ptr<Reporter> reporter) {
  auto processed =
      event::And({event::WaitForDomain(kServiceName), event::WaitForClass("schedule_processed")});
  return event::NewHandler(
      fmt::format("{}_{}_handler", kServiceName, "schedule_processed"),
      [reporter = std::move(reporter)](const event::Event&) {
        logFailure("schedule: failed to report effective schedule",
                   reporter->ReportEffectiveSchedule());
      },
      10,
      {event::Or({std::move(processed),
                  brackenfold::config::WaitForConfigurationUpdate("loadwarden", "enabled")})});
}

brackenfold::task::Task Task(const ConfigService& cfg, std::shared_ptr<Reporter> reporter) {
  const base::Duration interval = brackenfold::task::IntervalSetting(
      "schedule", "reporter_interval", cfg.GetScheduleReporterInterval(),
      settings::kReporterInterval.Fallback);
  return brackenfold::task::New(
      [reporter = std::move(reporter)] {
        logFailure("schedule: failed to report status", reporter->ReportEffectiveSchedule());
      },
      interval);
}

}  // namespace loadwarden::schedule
