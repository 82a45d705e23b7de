#pragma once
// The max guard's alert of the current clock hour: when it first found the hour in trouble, when
// it told the user that exceeding the limit is imminent, and when it told the user that the limit
// was exceeded. Every change is in the database when the call returns, so a restart within the
// hour does not repeat a notification; a change that changes nothing writes nothing.
//
//   auto alert = NewAlertState(workdir, db);
//   if (!alert) log::Fatal("failed to load alert state", {{"error", alert.error().Text()}});
//   if ((*alert)->RaisedAt().IsZero()) (*alert)->RaiseAlert(now);
//
// The record lives under "max_guard:alertState:alertState", the hour's energy the max guard keeps
// beside it under "max_guard:hourEnergy:hourEnergy". At the first start with no record the
// legacy file "alert.json" in the working directory is taken over once and rewritten with
// "data_migrated" true, the previous file kept as "alert.json.bak".
//
// Thread-safe: changes, each with its database write, hold the state's lock exclusively; the
// getters hold it shared.
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/file/file.h"
#include "base/json.h"
#include "base/time.h"
#include "brackenfold/database/database.h"
#include "brackenfold/root/service/service.h"
#include "internal/maxguard/status.h"

namespace loadwarden::maxguard {

// The zero time counts as unset.
struct Alert {
  base::Time RaisedAt;
  base::Time ImminentAt;
  base::Time ExceededAt;

  friend bool operator==(const Alert&, const Alert&) = default;
};

// The stored record.
struct state {
  Alert alert;
  bool DataMigrated = false;

  friend bool operator==(const state&, const state&) = default;
};

class AlertState : public brackenfold::root::Resetter {
 public:
  // Unsets all three times.
  virtual base::Result<void> ClearAlert() = 0;
  virtual base::Time ExceededAt() const = 0;
  // Unsets all three times when the alert was raised in an earlier clock hour than `now`.
  virtual base::Result<void> ExpireAlert(base::Time now) = 0;
  virtual base::Time ImminentAt() const = 0;
  // Sets RaisedAt unless it is set.
  virtual base::Result<void> RaiseAlert(base::Time t) = 0;
  virtual base::Time RaisedAt() const = 0;
  // Deletes the record and empties the state. A record already gone (the factory reset empties
  // the store first) and a store already closed count as reset.
  base::Result<void> Reset() override = 0;
  // Sets ExceededAt, and RaisedAt and ImminentAt where they are unset.
  virtual base::Result<void> SetExceededAt(base::Time t) = 0;
  // Sets ImminentAt, and RaisedAt where it is unset.
  virtual base::Result<void> SetImminentAt(base::Time t) = 0;
  // The hour's energy last kept, across a restart; none when none was kept in the last two hours.
  virtual std::optional<HourEnergy> KeptHourEnergy() const = 0;
  // Keeps `e` in the database when it differs from the one kept.
  virtual base::Result<void> KeepHourEnergy(const HourEnergy& e) = 0;
};

// Reads the record from `db` (the shared database; the state keeps its own "max_guard" view) and
// migrates "alert.json" from `workdir` when the record does not say it was. `fs` serves the legacy
// file and must outlive the call.
base::Result<std::shared_ptr<AlertState>> NewAlertState(
    const std::string& workdir, std::shared_ptr<brackenfold::database::Database> db,
    base::file::FileSystem& fs = base::file::PosixFileSystem());

}  // namespace loadwarden::maxguard

template <>
struct base::json::Fields<loadwarden::maxguard::Alert> {
  using A = loadwarden::maxguard::Alert;
  static constexpr auto value =
      std::tuple{Field("raised_at", &A::RaisedAt), Field("imminent_at", &A::ImminentAt),
                 Field("exceeded_at", &A::ExceededAt)};
};

template <>
struct base::json::Fields<loadwarden::maxguard::state> {
  using S = loadwarden::maxguard::state;
  static constexpr auto value =
      std::tuple{Field("alert", &S::alert), Field("data_migrated", &S::DataMigrated)};
};
