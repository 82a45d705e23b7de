/*
 * Holds the last guardianship in memory and limits how often it reaches the database. NewState
 * narrows the database to the service's domain and loads the record once; after that readers are
 * served from memory, and writes happen only in RecordGuard and Stop. Both go through store(),
 * which needs the exclusive lock already held.
 */
#include "internal/balanceguard/state.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/clock.h"

namespace loadwarden::balanceguard {
namespace {

using base::Error;
using base::Fail;
using base::Result;
namespace database = brackenfold::database;

constexpr const char* kDomain = "balance_guard";
constexpr const char* kBucket = "state";
constexpr const char* kKey = "state";

class stateService final : public State {
 public:
  stateService(std::shared_ptr<database::Database> db, const base::Clock& clock)
      : db_(std::move(db)), clock_(clock) {}

  Result<void> load() {
    base::MutexLock lock(lock_);
    // Read into a local, so a failed read leaves model_ untouched.
    detail::StateModel model;
    if (auto found = db_->Get(kBucket, kKey, model); !found) {
      return Fail(Error::Wrap(found.error(), "state: failed to initialize state"));
    }
    model_ = model;
    return {};
  }

  base::Time LastGuard() const override {
    base::ReaderLock lock(lock_);
    return model_.LastGuard;
  }

  Result<void> RecordGuard() override {
    base::MutexLock lock(lock_);
    const base::Time now = clock_.Now();
    model_.LastGuard = now;
    // Set before the store is tried, so after a failure Stop still knows there is something to
    // write.
    pending_ = true;
    // The write is skipped only when all three hold. After a store at 12:00:00, a record at
    // 12:00:30 stays in memory, while one at 12:01:00 or at 11:59:00 is written.
    if (!storedAt_.IsZero() && now.After(storedAt_) && now.Sub(storedAt_) < kStoreInterval)
      return {};
    return store(now);
  }

  Result<void> Start() override { return {}; }

  Result<void> Stop() override {
    base::MutexLock lock(lock_);
    // The interval does not count here, as no later record would write the time.
    return pending_ ? store(clock_.Now()) : Result<void>{};
  }

 private:
  Result<void> store(const base::Time& now) LW_REQUIRES(lock_) {
    if (auto r = db_->Set(kBucket, kKey, model_); !r) {
      return Fail(Error::Wrap(Error::Wrap(r.error(), "failed to save state in a database"),
                              "state: failed to record guard"));
    }
    // Moved only after a successful write, so a failed one does not begin a new minute of waiting.
    storedAt_ = now;
    pending_ = false;
    return {};
  }

  std::shared_ptr<database::Database> db_;  // the "balance_guard" view
  const base::Clock& clock_;
  mutable base::SharedMutex lock_;
  detail::StateModel model_ LW_GUARDED_BY(lock_);
  base::Time storedAt_ LW_GUARDED_BY(lock_);   // zero until the first store
  bool pending_ LW_GUARDED_BY(lock_) = false;  // model_ holds a time not yet stored
};

}  // namespace

Result<std::shared_ptr<State>> NewState(std::shared_ptr<database::Database> db,
                                        const base::Clock& clock) {
  auto state =
      std::make_shared<stateService>(database::NewDomainDatabase(kDomain, std::move(db)), clock);
  if (auto r = state->load(); !r) {
    return Fail(Error::Wrap(r.error(), "state: failed to initialize state"));
  }
  return state;
}

}  // namespace loadwarden::balanceguard
