#pragma once
// The price manager's persisted state: the stored schedule report, the price report last sent,
// the time of the last refresh outcome and the count of failures since the last stored schedule,
// each its own record in bucket "state" of the domain "energy_price"; and the stored schedules as
// one piece per local day in bucket "schedule", keyed "<area>_<YYYY-MM-DD>" so that keys sort by
// date within an area.
//
//   auto state = NewState(cfg, db, env);         // loads the four records
//   if (!state) return state.error();
//   (*state)->updateScheduleReport(received);    // normalises, stores, writes the day pieces
//   auto pieces = (*state)->aggregatedSchedules(area, from, to, zone);
//
// A stored record that no longer decodes (a zone the time-zone database has dropped, a damaged
// value) is logged and that record starts from its default; only a store that cannot be read
// fails the load. Writers change the model first and keep the new values when a write fails.
//
// Thread-safe: readers take the read lock, the writers and the load the write lock, and a
// writer's database writes happen under it. The configuration is read before the lock is taken.
// The stored report is shared with readers and never changed after it is stored.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "ampwise/price/schedule.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "brackenfold/database/database.h"
#include "internal/energyprice/config_service.h"

namespace loadwarden::energyprice {

class State {
 public:
  State(std::shared_ptr<ConfigService> cfg, std::shared_ptr<brackenfold::database::Database> db,
        const base::Clock& clock);

  // Reads the four records into the model.
  base::Result<void> initialize();

  std::shared_ptr<const ampwise::price::ScheduleReport> scheduleReport() const;
  ampwise::price::Report priceReport() const;
  base::Time lastRefresh() const;
  std::int32_t failureCounter() const;

  base::Result<void> updatePriceReport(const ampwise::price::Report& report);
  // Stores the report normalised, sets the last refresh to now, resets the counter and writes
  // one piece per local day with the configured retention.
  base::Result<void> updateScheduleReport(ampwise::price::ScheduleReport report);
  // Sets the last refresh to now and counts one failure.
  base::Result<void> recordRefreshFailure();

  // The pieces of `area` from the local day of `from` through the day of `to` (a zero `to`: one
  // calendar day after now), both taken in `zone`, in date order. Expired pieces are missing.
  base::Result<ampwise::price::Schedules> aggregatedSchedules(
      const ampwise::price::DeliveryArea& area, const base::Time& from, const base::Time& to,
      const base::Zone& zone);

  // "<area>_<YYYY-MM-DD>" with the date of `t` in its own zone.
  static std::string makeScheduleKey(const ampwise::price::DeliveryArea& area, const base::Time& t);
  // The key of a piece: its area and the date of its earliest start.
  static std::string extractScheduleKey(const ampwise::price::Schedule& piece);

 private:
  struct stateModel {
    std::shared_ptr<const ampwise::price::ScheduleReport> ScheduleReport =
        std::make_shared<const ampwise::price::ScheduleReport>();
    ampwise::price::Report PriceReport = {};
    base::Time LastRefresh = {};
    std::int32_t FailureCounter = 0;
  };

  // None when the piece expired or vanished since it was listed.
  base::Result<std::optional<ampwise::price::Schedule>> aggregatedSchedule(const std::string& key);
  // Writes "lastRefresh" then "failureCounter".
  base::Result<void> writeRefresh() LW_REQUIRES(lock_);

  const std::shared_ptr<ConfigService> cfgSrv_;
  const std::shared_ptr<brackenfold::database::Database> db_;  // the "energy_price" view
  const base::Clock& clock_;
  stateModel model_ LW_GUARDED_BY(lock_);
  mutable base::SharedMutex lock_;
};

// Builds the state over the domain "energy_price" of `db` and loads it: "state: failed to
// initialize state: {}" when the store cannot be read. `clock` dates the refresh outcomes and
// bounds the stored days; it outlives the state.
base::Result<std::shared_ptr<State>> NewState(std::shared_ptr<ConfigService> cfg,
                                              std::shared_ptr<brackenfold::database::Database> db,
                                              const base::Clock& clock);

}  // namespace loadwarden::energyprice
