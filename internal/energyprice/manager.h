#pragma once
// The energy price manager: keeps the household's electricity price schedule. It asks the
// cloud's price service for a schedule when the stored one no longer fits the configured area,
// operator, VAT rate and manual tariff or is due, accepts and stores the report the cloud sends
// back (with one piece per local day), backs off after repeated failures, and reports the price
// now and the schedule on the service's own topic.
//
//   auto prices = energyprice::NewManager(mqtt, cfg, db, bus, std::string(kOwnTopic), env);
//   if (!prices) log::Fatal("failed to load price manager state", {{"error", ...}});
//   (*prices)->SendReport();                        // the reporting task, every interval
//   auto s = (*prices)->ActivePriceSchedule();      // the price guard
//
// Thread-safe: Refresh may run on several threads at once (the reporting task and the
// configuration handler), UpdateScheduleReport on the router's workers and the readers anywhere.
// Refresh blocks its caller for up to the configured refresh time-out while it waits for the
// cloud, or until the service's stop. Schedules handed out are shared and never change after they
// are stored.
#include <memory>
#include <optional>
#include <string>

#include "ampwise/price/schedule.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/time.h"
#include "brackenfold/database/database.h"
#include "brackenfold/event/manager.h"
#include "internal/energyprice/config_service.h"
#include "trelkit/publisher.h"

namespace loadwarden::energyprice {

// The event published each time a schedule report from the cloud was handled.
inline constexpr std::string_view kEventDomain = "energy_price";
inline constexpr std::string_view kEventRefresh = "energy_prices_refresh";
// Where the cloud's price service answers: plain and gzip-compressed.
inline constexpr std::string_view kCloudReportTopic =
    "pt:j1/mt:evt/rt:cloud/rn:loadwarden/ad:energy_price";
inline constexpr std::string_view kCloudReportTopicCompressed =
    "pt:j1c1/mt:evt/rt:cloud/rn:loadwarden/ad:energy_price";
inline constexpr std::string_view kCloudRequestTopic =
    "pt:j1/mt:cmd/rt:cloud/rn:loadwarden/ad:energy_price";

class Manager {
 public:
  virtual ~Manager() = default;
  // The schedule of the valid stored report.
  virtual base::Result<std::shared_ptr<const ampwise::price::Schedule>> ActivePriceSchedule() = 0;
  // The stored day pieces from the local day of `from` through the day of `to`, combined and
  // normalised; a zero `to` reads through tomorrow. None when no piece lies in the range.
  virtual base::Result<std::optional<ampwise::price::Schedule>> AggregatedPriceSchedule(
      const base::Time& from, const base::Time& to) = 0;
  // A delivery area is configured.
  virtual bool IsConfigured() = 0;
  // The price now from the valid stored report.
  virtual base::Result<ampwise::price::Report> PriceReport() = 0;
  // Asks the cloud for a schedule when needed and waits for its answer.
  virtual base::Result<void> Refresh() = 0;
  // The valid stored report: "price manager: delivery area is not configured" or
  // "price manager: missing or outdated schedule" otherwise.
  virtual base::Result<std::shared_ptr<const ampwise::price::ScheduleReport>> ScheduleReport() = 0;
  // Refreshes, then publishes the price now when it differs from the last one sent.
  virtual base::Result<void> SendReport() = 0;
  // Publishes the valid stored report, or an empty one.
  virtual base::Result<void> SendScheduleReport() = 0;
  // Accepts a schedule report from the cloud, as received.
  virtual base::Result<void> UpdateScheduleReport(ampwise::price::ScheduleReport report) = 0;
};

// Loads the stored state from the domain "energy_price" of `db`; fails only when the database
// cannot be read. The wall clock of `env`, which outlives the manager, tells which prices hold
// now, and its stop ends Refresh's wait for the cloud at once, without a failure counted.
base::Result<std::shared_ptr<Manager>> NewManager(
    std::shared_ptr<trelkit::Publisher> mqtt, std::shared_ptr<ConfigService> cfg,
    std::shared_ptr<brackenfold::database::Database> db,
    std::shared_ptr<brackenfold::event::Manager> eventManager, std::string topic,
    base::Environment& env);

}  // namespace loadwarden::energyprice
