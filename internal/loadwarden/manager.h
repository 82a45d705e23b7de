#pragma once
// The loadwarden manager, the guard of guards: it owns the service-wide switch "enabled" that
// every guard consults before it runs, and it runs the guard cycle, which lets the scheduler
// advance and clean its spans and balancing actions against the devices the store knows and then
// has the schedule executor run a pass, which reads the device's effective span and balancing
// action from the scheduler: on the interval, a sweep of every controlled device; on the
// scheduler's announcement, of the devices whose control it changed.
// Beside it, the status reporter publishes the loadwarden status (is the device store ready, is
// there a main meter) whenever it changes.
//
//   auto manager = NewManager(cfg, executor, store, scheduler, env);
//   auto reporter = NewReporter(mqtt, manager, scheduler);
//   listener handlers: NewScheduleUpdateEventHandler(manager),
//   NewDeviceRefreshEventHandler(reporter), NewEnabledChangeEventHandler(manager),
//   NewSessionFinishedEventHandler(manager)
//   tasks:             Task(cfg, manager, reporter, store)
//   if (manager->IsEnabled()) ...                             // every guard's first voter
//
// Ownership: built once at start-up and shared; each keeps the collaborators it is given.
// Thread-safe: one guard cycle runs at a time under the manager's own lock, taken before the
// scheduler's; the cycle does not wait for the executions it starts. One status report runs at a
// time under the reporter's lock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "brackenfold/event/listener.h"
#include "brackenfold/task/task.h"
#include "internal/devicemanager/store.h"
#include "internal/loadwarden/config_service.h"
#include "internal/loadwarden/executor.h"
#include "internal/schedule/scheduler.h"
#include "trelkit/publisher.h"

namespace loadwarden::loadwarden {

// Where the service's reports go.
inline constexpr const char* kReportTopic = "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1";
inline constexpr const char* kStatusReportType = "evt.loadwarden.status_report";

// The body of the status report.
struct Status {
  bool Ready = false;  // the device store has completed a device refresh
  bool Meter = false;  // the store knows a main meter

  friend bool operator==(const Status&, const Status&) = default;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // The guards' controlled devices together; empty while "enabled" is off.
  virtual std::vector<std::int64_t> ControlledDevices() const = 0;
  // One guard cycle, a sweep: every controlled device gets a pass. "loadwarden: failed to update
  // the schedule: ..." when the scheduler could not process its spans or actions, and then
  // nothing is executed.
  virtual base::Result<void> Guard() = 0;
  // The cycle an announcement sets off: a pass for each controlled device the scheduler's
  // announcements named since the last such cycle took them (Scheduler::TakeChanged) and for each
  // whose spans or actions the cycle's own processing changed; fails as Guard.
  virtual base::Result<void> GuardChanged() = 0;
  // The "enabled" setting as stored.
  virtual bool IsEnabled() const = 0;
  // The cycle that gives back what the guards took, for when "enabled" is off: the guard cycle's
  // sweep with every guard's wish ended. Every span of a guard (any tier but the user's
  // "override" and "forced_override") that is pending goes and every one that is active ends
  // now, every guard's balancing action is withdrawn, and the executor restores each device as at
  // a span's own end; a load-balancing charger that a guard changed is offered what it had
  // before again, through the scheduler's restore action, which a restart keeps. A user override
  // stays as it is and is not executed. What a busy device could not take now is given at the next
  // release: "loadwarden: failed to release the schedule: ..." when the scheduler could not change
  // or process its spans or actions.
  virtual base::Result<void> Release() = 0;
  // Whether a release still has something to give back: an active span of a guard, or a
  // charger's restore not yet carried out.
  virtual bool Releasing() const = 0;
  // The charging session of the charger ended: when a guard controls it, every guard's action
  // for it is withdrawn and it is offered its full current and phases for the next session
  // (GiveBackChargers); "loadwarden: failed to give back the charger <id>: ..." when the
  // scheduler refuses.
  virtual base::Result<void> SessionEnded(std::int64_t deviceID) = 0;
  // The status now, from the device store.
  virtual Status GetStatus() const = 0;
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  // Publishes the status when it differs from the last one published (or none was); a failed
  // publish is "loadwarden: failed to publish status report: ..." and is tried again next time.
  virtual base::Result<void> ReportStatus() = 0;
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<ConfigService> cfg,
                                    std::shared_ptr<ScheduleExecutor> scheduleExecutor,
                                    std::shared_ptr<devicemanager::Store> deviceStore,
                                    std::shared_ptr<schedule::Scheduler> scheduler,
                                    const base::Clock& clock);

// Reports on kReportTopic through `publisher` (the MQTT transport). The scheduler is kept for
// the life of the reporter but not read.
std::shared_ptr<Reporter> NewReporter(std::shared_ptr<trelkit::Publisher> publisher,
                                      std::shared_ptr<Manager> manager,
                                      std::shared_ptr<schedule::Scheduler> scheduler);

// "loadwarden_schedule_update_handler": a guard cycle on every "schedule_update" of the
// scheduler while "enabled" is on and the device store is ready: for one with a ScheduleUpdate
// body, the cycle of GuardChanged, passing every device announced since the last such cycle
// rather than only those this one names, so that one the bus dropped is passed with the next; for
// one without a body, a sweep (Guard); a failure is logged.
brackenfold::event::Handler NewScheduleUpdateEventHandler(std::shared_ptr<Manager> manager);
// "loadwarden_device_refresh_handler": a status report on every "devices_refresh" of the device
// store; a failure is logged.
brackenfold::event::Handler NewDeviceRefreshEventHandler(std::shared_ptr<Reporter> reporter);
// "loadwarden_enabled_change_handler": a release on every change of "enabled" that leaves it off;
// a failure is logged.
brackenfold::event::Handler NewEnabledChangeEventHandler(std::shared_ptr<Manager> manager);
// "loadwarden_session_finished_handler": SessionEnded on every "finished" session lifecycle
// while "enabled" is on; a failure is logged.
brackenfold::event::Handler NewSessionFinishedEventHandler(std::shared_ptr<Manager> manager);

// The guard task (a guard cycle every "guard_interval" while "enabled" is on and the device store
// is ready; while "enabled" is off, a release as long as one has something to give back) and the
// status reporting task (every "reporter_interval"); both intervals are read now, a negative one
// giving way to its fallback (config_service.h). Each run logs its failure and the task goes on.
std::vector<brackenfold::task::Task> Task(const std::shared_ptr<ConfigService>& cfg,
                                          std::shared_ptr<Manager> manager,
                                          std::shared_ptr<Reporter> reporter,
                                          std::shared_ptr<devicemanager::Store> deviceStore);

}  // namespace loadwarden::loadwarden

template <>
struct base::json::Fields<loadwarden::loadwarden::Status> {
  using R = loadwarden::loadwarden::Status;
  static constexpr auto value =
      std::tuple{base::json::Field("ready", &R::Ready), base::json::Field("meter", &R::Meter)};
};
