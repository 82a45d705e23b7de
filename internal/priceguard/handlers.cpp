// The price guard's event handlers and its reporting task.
#include "brackenfold/config/handlers.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>

#include "base/log.h"
#include "internal/devicemanager/events.h"
#include "internal/priceguard/routes.h"
#include "internal/schedule/operation_log.h"

namespace loadwarden::priceguard {
namespace {

namespace event = brackenfold::event;

// Shared by the five event handlers below; the reporting task has no queue.
constexpr std::size_t kQueueSize = 10;

// With "device_refresh" this gives "price_guard_device_refresh_handler". Each handler passes a
// different word, so their ids differ.
std::string subscription(std::string_view what) {
  return fmt::format("{}_{}_handler", kServiceName, what);
}

// A failure ends here: the handlers return nothing, so the event is not tried again by them. The
// error text goes into its own field, which keeps the message the same for different causes.
void logFailure(const base::Result<void>& r, std::string_view text) {
  if (!r) base::log::Error(text, {{"error", r.error().Text()}});
}

// Kept byte for byte, "expired" and "unmangaed" included, for the hub's peers that read them in
// the log.
constexpr char kExpireFailed[] = "{}: failed to expired overrides for device {}";
// Takes the service name alone, while kExpireFailed above also needs the device id; the
// placeholders have to match the arguments given to fmt::format.
constexpr char kExpireOrphansFailed[] = "{}: failed to expire overrides for unmangaed devices";

}  // namespace

// The event is a mere trigger and its content is not read. The handler shares ownership of the
// reporter, so the reporter lives at least as long as the handler.
event::Handler NewDeviceRefreshEventHandler(std::shared_ptr<Reporter> reporter) {
  return event::NewHandler(
      subscription("device_refresh"),
      [reporter = std::move(reporter)](const event::Event&) {
        logFailure(reporter->ReportEligibleDevices(),
                   fmt::format("{}: failed to report eligible devices", kServiceName));
      },
      kQueueSize, {devicemanager::WaitForDevicesRefresh()});
}

// The four filters must all let a log through. It has to be a successful scale-down in the
// optimization tier with the price guard as its source, so a pause by another guard or a failed
// one causes no notification.
event::Handler NewScalingOperationEventHandler(std::shared_ptr<Notifier> notifier) {
  return event::NewHandler(
      subscription("scaling_operation"),
      [notifier = std::move(notifier)](const event::Event& e) {
        const auto log = e.PayloadAs<schedule::ScalingLog>();
        // An event that carries no scaling log is dropped without a log entry.
        if (!log) return;
        logFailure(notifier->ChargingSessionPostponed(*log),
                   fmt::format("{}: failed to notify about postponed charging of device {}",
                               kServiceName, log->DeviceID));
      },
      kQueueSize,
      {schedule::WaitForScalingOperation(
          {schedule::FilterScalingLogByTiers({schedule::TierOptimization}),
           schedule::FilterScalingLogByTypes({schedule::OperationTypeScalingDown}),
           schedule::FilterScalingLogBySources({kServiceName}),
           schedule::FilterScalingLogByResult(schedule::OperationResultSuccess)})});
}

// Listens for finished sessions only, so a starting session leaves the charger's overrides alone.
// The single id is passed as a list, and the manager ends every active override it finds for that
// device.
event::Handler NewSessionLifecycleEventHandler(std::shared_ptr<Manager> manager) {
  return event::NewHandler(
      subscription("session_lifecycle"),
      [manager = std::move(manager)](const event::Event& e) {
        const auto session = e.PayloadAs<devicemanager::SessionLifecycleEvent>();
        if (!session) return;
        logFailure(manager->ExpireOverrides({session->DeviceID}),
                   fmt::format(kExpireFailed, kServiceName, session->DeviceID));
      },
      kQueueSize,
      {devicemanager::WaitForSessionLifecycle({devicemanager::SessionLifecycleFinished})});
}

// Reacts to the list of controlled devices only. Other settings are picked up when ApplySchedule
// next runs, as it reads them afresh each time.
event::Handler NewConfigurationChangeHandler(std::shared_ptr<Manager> manager,
                                             brackenfold::task::Voter enabled) {
  return event::NewHandler(
      subscription("configuration_change"),
      [manager = std::move(manager), enabled = std::move(enabled)](const event::Event&) {
        // Asked at each event and not when the handler is created, so switching loadwarden on or
        // off needs no new subscription.
        if (!enabled()) return;
        // The two steps are logged separately and the second does not depend on the first, so a
        // failed expiry does not keep the new device list from being planned.
        logFailure(manager->ExpireOrphanedOverrides(),
                   fmt::format(kExpireOrphansFailed, kServiceName));
        logFailure(manager->ApplySchedule(),
                   fmt::format("{}: failed to apply schedule", kServiceName));
      },
      kQueueSize,
      {brackenfold::config::WaitForConfigurationUpdate(kServiceName, "controlled_devices")});
}

// Takes every lifecycle change, unlike NewSessionLifecycleEventHandler. A finished session
// therefore reaches both handlers, each under its own subscription.
event::Handler NewNotificationEventHandler(std::shared_ptr<Notifier> notifier) {
  return event::NewHandler(
      subscription("notification"),
      [notifier = std::move(notifier)](const event::Event& e) {
        const auto session = e.PayloadAs<devicemanager::SessionLifecycleEvent>();
        if (!session) return;
        logFailure(notifier->ChargingSessionLifecycleChanged(*session),
                   fmt::format("{}: failed to report device lifecycle", kServiceName));
      },
      kQueueSize, {devicemanager::WaitForSessionLifecycle()});
}

brackenfold::task::Task TaskReporting(const ConfigService& cfg,
                                      std::shared_ptr<Reporter> reporter) {
  // Read once, when the task is made; a later change of the setting does not alter this task's
  // interval. A stored value of -5 s gives way to the fallback.
  const base::Duration interval = brackenfold::task::IntervalSetting(
      kServiceName, "reporter_interval", cfg.GetPriceGuardReporterInterval(),
      settings::kReporterInterval.Fallback);
  // No voter is passed, so the report does not depend on loadwarden being enabled, unlike the
  // guard task.
  return brackenfold::task::New(
      [reporter = std::move(reporter)] {
        logFailure(reporter->ReportEligibleDevices(),
                   fmt::format("{}: failed to report eligible devices", kServiceName));
      },
      interval);
}

std::vector<brackenfold::task::Task> Task(std::shared_ptr<ConfigService> cfg,
                                          std::shared_ptr<Manager> manager,
                                          std::shared_ptr<Reporter> reporter,
                                          brackenfold::task::Voter enabled,
                                          std::shared_ptr<devicemanager::Store> deviceStore) {
  std::vector<brackenfold::task::Task> tasks;
  // The configuration is copied here because the next line still needs it; the other pointers are
  // used once and can be moved.
  tasks.push_back(TaskGuard(cfg, std::move(manager), std::move(enabled), std::move(deviceStore)));
  tasks.push_back(TaskReporting(*cfg, std::move(reporter)));
  return tasks;
}

}  // namespace loadwarden::priceguard
