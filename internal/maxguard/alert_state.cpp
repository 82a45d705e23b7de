#include "internal/maxguard/alert_state.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/log.h"
#include "brackenfold/storage/storage.h"

namespace loadwarden::maxguard {
namespace {

using namespace std::chrono_literals;
using base::Error;
using base::Fail;
using base::Result;
namespace database = brackenfold::database;

constexpr const char* kDomain = "max_guard";
constexpr const char* kBucket = "alertState";
constexpr const char* kKey = "alertState";
constexpr const char* kLegacyFile = "alert.json";
constexpr const char* kHourBucket = "hourEnergy";
constexpr const char* kHourKey = "hourEnergy";
// A kept hour's energy serves only a start within its hour.
constexpr base::Duration kHourKept = 2h;

class alertState final : public AlertState {
 public:
  alertState(std::shared_ptr<database::Database> db, state model, std::optional<HourEnergy> hour)
      : db_(std::move(db)), model_(std::move(model)), hour_(std::move(hour)) {}

  Result<void> ClearAlert() override {
    base::MutexLock lock(lock_);
    if (model_.alert == Alert{}) return {};
    model_.alert = Alert{};
    return save();
  }

  base::Time ExceededAt() const override {
    base::ReaderLock lock(lock_);
    return model_.alert.ExceededAt;
  }

  Result<void> ExpireAlert(base::Time now) override {
    base::MutexLock lock(lock_);
    const base::Time raised = model_.alert.RaisedAt;
    if (raised.IsZero() || raised.Truncate(1h) == now.Truncate(1h)) return {};
    model_.alert = Alert{};
    return save();
  }

  base::Time ImminentAt() const override {
    base::ReaderLock lock(lock_);
    return model_.alert.ImminentAt;
  }

  Result<void> RaiseAlert(base::Time t) override {
    base::MutexLock lock(lock_);
    if (!model_.alert.RaisedAt.IsZero()) return {};
    model_.alert.RaisedAt = t;
    return save();
  }

  base::Time RaisedAt() const override {
    base::ReaderLock lock(lock_);
    return model_.alert.RaisedAt;
  }

  Result<void> Reset() override {
    base::MutexLock lock(lock_);
    if (auto r = db_->Delete(kBucket, kKey); !r) {
      // The factory reset stops the application, closing the store, and empties it before the
      // resetters run: neither leaves a record behind.
      if (!base::IsNotFound(r.error()) && !base::IsClosed(r.error())) {
        return Fail(Error::Wrap(r.error(), "alert state: failed to reset state"));
      }
    }
    model_ = state{};
    hour_.reset();
    if (auto r = db_->Delete(kHourBucket, kHourKey);
        !r && !base::IsNotFound(r.error()) && !base::IsClosed(r.error()))
      return Fail(Error::Wrap(r.error(), "alert state: failed to reset state"));
    return {};
  }

  Result<void> SetExceededAt(base::Time t) override {
    base::MutexLock lock(lock_);
    if (model_.alert.RaisedAt.IsZero()) model_.alert.RaisedAt = t;
    if (model_.alert.ImminentAt.IsZero()) model_.alert.ImminentAt = t;
    model_.alert.ExceededAt = t;
    return save();
  }

  Result<void> SetImminentAt(base::Time t) override {
    base::MutexLock lock(lock_);
    if (model_.alert.RaisedAt.IsZero()) model_.alert.RaisedAt = t;
    model_.alert.ImminentAt = t;
    return save();
  }

  std::optional<HourEnergy> KeptHourEnergy() const override {
    base::ReaderLock lock(lock_);
    return hour_;
  }

  Result<void> KeepHourEnergy(const HourEnergy& e) override {
    base::MutexLock lock(lock_);
    if (hour_ == e) return {};
    hour_ = e;
    if (auto r = db_->SetWithExpiry(kHourBucket, kHourKey, e, kHourKept); !r)
      return Fail(Error::Wrap(r.error(), "alert state: failed to save the hour's energy"));
    return {};
  }

 private:
  // A failed write keeps the change in memory: the hour's notifications must not repeat within
  // this run even when the disk refuses the record.
  Result<void> save() LW_REQUIRES(lock_) {
    if (auto r = db_->Set(kBucket, kKey, model_); !r) {
      return Fail(Error::Wrap(r.error(), "alert state: failed to save state in a database"));
    }
    return {};
  }

  std::shared_ptr<database::Database> db_;  // the "max_guard" view
  mutable base::SharedMutex lock_;
  state model_ LW_GUARDED_BY(lock_);
  std::optional<HourEnergy> hour_ LW_GUARDED_BY(lock_);
};

Result<state> readRecord(database::Database& db) {
  state s;
  if (auto found = db.Get(kBucket, kKey, s); !found) {
    return Fail(Error::Wrap(found.error(), "alert state: failed to initialize state"));
  }
  return s;
}

// Takes over the legacy file: the file's state, marked migrated, rewritten to the file (the old
// one kept as its backup when it read) and then stored.
Result<state> migrate(const std::string& workdir, database::Database& db,
                      base::file::FileSystem& fs) {
  state legacy;
  auto storage = brackenfold::storage::NewCanonicalState(legacy, workdir, kLegacyFile, fs);
  if (auto r = storage->Load(); !r) {
    // An alert matters for one hour only: a file that no longer decodes, backup included, must
    // not keep the service from starting.
    if (!r.error().Is(base::ErrorKind::kInvalid)) {
      return Fail(Error::Wrap(r.error(), "alert state: failed to load state from file storage"));
    }
    base::log::Error("alert state: failed to load state from file storage, starting without alert",
                     {{"error", r.error().Text()}});
    legacy = state{};
  }
  legacy.DataMigrated = true;
  if (auto r = storage->Save(); !r) {
    return Fail(Error::Wrap(r.error(), "alert state: failed to save state to file storage"));
  }
  if (auto r = db.Set(kBucket, kKey, legacy); !r) {
    return Fail(Error::Wrap(r.error(), "alert state: failed to save state in a database"));
  }
  return legacy;
}

}  // namespace

Result<std::shared_ptr<AlertState>> NewAlertState(const std::string& workdir,
                                                  std::shared_ptr<database::Database> db,
                                                  base::file::FileSystem& fs) {
  auto view = database::NewDomainDatabase(kDomain, std::move(db));
  auto model = readRecord(*view);
  if (!model) return Fail(Error::Wrap(model.error(), "alert state: failed to initialize state"));
  if (!model->DataMigrated) {
    model = migrate(workdir, *view, fs);
    if (!model) {
      return Fail(
          Error::Wrap(model.error(), "alert state: failed to migrate data from file storage"));
    }
  }
  // The hour's energy only helps a start within the hour: one that cannot be read is left out.
  HourEnergy hour;
  auto found = view->Get(kHourBucket, kHourKey, hour);
  if (!found)
    base::log::Warning("alert state: failed to read the hour's energy, starting without it",
                       {{"error", found.error().Text()}});
  return std::make_shared<alertState>(
      std::move(view), std::move(*model),
      found && *found ? std::optional<HourEnergy>(hour) : std::nullopt);
}

}  // namespace loadwarden::maxguard
