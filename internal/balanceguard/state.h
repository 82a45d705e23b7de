#pragma once
// When the balance guard last completed a guardianship (a cycle that reached the engine's
// advice), kept in the key-value database so that a restart keeps the guard's rhythm.
//
//   auto state = NewState(db, clock);
//   if (!state) log::Fatal("failed to load alert state", {{"error", state.error().Text()}});
//   if (now - interval <= (*state)->LastGuard()) return;   // ran recently
//   (*state)->RecordGuard();
//   app.WithServices(..., state, database);                  // stored once more at the stop
//
// The guard records on every main-meter report, twice a second on some meters, and each store
// is a write to the hub's flash. So the time in memory is always the last one, and the record
// is written at most once a minute (kStoreInterval) and at the stop: after a restart the guard's
// rhythm is at most a minute stale, which changes none of its decisions.
//
// The record {"last_guard"} lives under "balance_guard:state:state", without expiry; an unset
// time is written as the zero time.
//
// Thread-safe: RecordGuard and Stop, with their database writes, hold the state's lock
// exclusively; LastGuard holds it shared.
#include <chrono>
#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "brackenfold/database/database.h"
#include "brackenfold/root/service/service.h"

namespace loadwarden::balanceguard {

// How long a new last guardianship may stay in memory only.
inline constexpr base::Duration kStoreInterval = std::chrono::minutes(1);

class State : public brackenfold::root::Service {
 public:
  // The zero time when never recorded.
  virtual base::Time LastGuard() const = 0;
  // Sets the last guardianship to the state's clock's now and stores it when the record was
  // last stored (or this state was made) at least kStoreInterval ago by that clock, or the clock
  // went back since: "state: failed to record guard: failed to save state in a database: ..."
  // when the store fails; the new time is kept in memory then and stored on the next record.
  virtual base::Result<void> RecordGuard() = 0;
  // Start does nothing; Stop stores a time not yet stored, failing as RecordGuard does. Stop it
  // before the database.
};

// Reads the record from `db` (the shared database; the state keeps its own "balance_guard"
// view). A missing record is an unset time; a read failure is
// "state: failed to initialize state: state: failed to initialize state: ...". `clock` stamps the
// guardianships (the environment's wall clock in the service) and must outlive the state.
base::Result<std::shared_ptr<State>> NewState(std::shared_ptr<brackenfold::database::Database> db,
                                              const base::Clock& clock);

namespace detail {
// The stored record.
struct StateModel {
  base::Time LastGuard;

  friend bool operator==(const StateModel&, const StateModel&) = default;
};
}  // namespace detail

}  // namespace loadwarden::balanceguard

template <>
struct base::json::Fields<loadwarden::balanceguard::detail::StateModel> {
  using S = loadwarden::balanceguard::detail::StateModel;
  static constexpr auto value = std::tuple{Field("last_guard", &S::LastGuard)};
};
