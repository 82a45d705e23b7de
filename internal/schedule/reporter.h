#pragma once
// The effective-schedule report: what is in force for every device, published on the service's
// event topic ("evt.schedule.effective_schedule_report") whenever it differs from the one last
// published, by a periodic task and after every schedule processing or change of the loadwarden
// "enabled" setting.
//
//   auto reporter = schedule::NewReporter(scheduler, mqtt);
//   tasks.push_back(schedule::Task(*cfg, reporter));               // at start, then every interval
//   handlers.push_back(schedule::NewScheduleProcessedEventHandler(reporter));
//
// A failed publication is not remembered, so the next occasion sends the report again. The
// reporter remembers only for the life of the process: after a restart the first report is sent.
//
// Ownership: built once at start-up and shared by the task and the event handler. Thread-safe:
// one mutex makes reports one at a time, so the same report is never sent twice by two callers.
#include <memory>

#include "base/error.h"
#include "brackenfold/event/listener.h"
#include "brackenfold/task/task.h"
#include "internal/schedule/config_service.h"
#include "internal/schedule/scheduler.h"
#include "trelkit/publisher.h"

namespace loadwarden::schedule {

class Reporter {
 public:
  virtual ~Reporter() = default;
  // Publishes the effective schedule when it changed; a failed publication is the error
  // "schedule: failed to publish effective schedule report: ...".
  virtual base::Result<void> ReportEffectiveSchedule() = 0;
};

// Reports to "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1" through `mqtt`.
std::shared_ptr<Reporter> NewReporter(std::shared_ptr<Scheduler> scheduler,
                                      std::shared_ptr<trelkit::Publisher> mqtt);

// Subscription "schedule_schedule_processed_handler", queue of 10: reports on every
// "schedule_processed" event of the scheduler and on every configuration change of the
// loadwarden "enabled" setting, whose switch changes which devices are controlled. A failure is
// logged.
brackenfold::event::Handler NewScheduleProcessedEventHandler(std::shared_ptr<Reporter> reporter);

// Reports at start and then every schedule "reporter_interval" (read now), without voters, so the
// report goes on while loadwarden is disabled. A negative interval, which could only run the task
// once, is replaced by the 30s fallback with a warning. A failure is logged.
brackenfold::task::Task Task(const ConfigService& cfg, std::shared_ptr<Reporter> reporter);

}  // namespace loadwarden::schedule
