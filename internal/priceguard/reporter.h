#pragma once
// The price guard's eligible-devices report: the devices it may control, published on the
// service's event topic ("evt.price_guard.eligible_devices_report") whenever the list differs
// from the one last published, by the reporting task and after every device refresh.
//
//   auto reporter = NewReporter(mqtt, manager);
//   if (auto r = reporter->ReportEligibleDevices(); !r) log::Error(...);
//
// A failed publication is not remembered, so the next occasion sends the report again. The
// reporter remembers only for the life of the process: after a restart the first report is sent.
//
// Ownership: built once at start-up and shared by the task and the event handler. Thread-safe:
// one mutex makes reports one at a time, from asking the cache to recording in it.
#include <memory>

#include "base/error.h"
#include "internal/priceguard/manager.h"
#include "trelkit/publisher.h"

namespace loadwarden::priceguard {

inline constexpr const char* kReportTopic = "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1";
inline constexpr const char* kEligibleDevicesReportType = "evt.price_guard.eligible_devices_report";

class Reporter {
 public:
  virtual ~Reporter() = default;
  // Publishes the eligible devices when they changed; a failed publication is
  // "price_guard: failed to publish eligible devices report: ...".
  virtual base::Result<void> ReportEligibleDevices() = 0;
};

// Reports on kReportTopic through `mqtt` (the MQTT transport).
std::shared_ptr<Reporter> NewReporter(std::shared_ptr<trelkit::Publisher> mqtt,
                                      std::shared_ptr<Manager> manager);

}  // namespace loadwarden::priceguard
