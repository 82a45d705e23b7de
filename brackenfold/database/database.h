#pragma once
// The service's one persistent key-value store of JSON values, kept in "data.db" in the working
// directory, and the domain views through which each component sees only its own keys.
//
//   auto db = NewDatabase(workdir, env, {});
//   if (!db) log::Fatal("failed to initialize database", {{"error", db.error().Text()}});
//   auto schedule = NewDomainDatabase("schedule", *db);
//   // stored under "schedule:schedule_spans:<id>" for 24 hours
//   schedule->SetWithExpiry("schedule_spans", span.id, span, 24h);
//   Span s;
//   auto found = schedule->Get("schedule_spans", id, s);
//
// A record's store key is the bucket, a colon and the key; a view puts its domain and a colon in
// front of the bucket. Values are written as compact JSON and read back into a caller's object
// with base::json's reading rules. Every write is synchronised to disk before it returns. Listings
// are in ascending byte order. A damaged data file is repaired when it is opened: the records
// before the damage are kept, the damaged file is set aside as "data.db.corrupted"; a file that
// ends inside a record is set aside the same way before that record is cut off.
//
// The plain database is shared (std::shared_ptr) by every component and their views; all of them
// may be used from any thread. Stop closes the store for everyone; every later operation fails with
// the store's closed error, and Reset still empties the data file.
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "brackenfold/database/store.h"
#include "brackenfold/root/service/service.h"

namespace brackenfold::database {

// A value to store: written as compact JSON when it is made, so that a value that cannot be
// written fails the Set before anything is stored.
class Value {
 public:
  template <typename T>
    requires(!std::same_as<std::remove_cvref_t<T>, Value>)
  Value(const T& v) : json_(base::json::Write(v)) {}  // NOLINT: converts implicitly on purpose

  const base::Result<std::string>& json() const { return json_; }

 private:
  base::Result<std::string> json_;
};

// Where Get reads a stored value into: any object base::json can read, laid over what it holds.
class Target {
 public:
  template <typename T>
    requires(!std::same_as<std::remove_cvref_t<T>, Target> && !std::is_const_v<T>)
  Target(T& out)  // NOLINT: converts implicitly on purpose
      : out_(&out), read_([](void* p, std::string_view json) {
          return base::json::ReadInto(json, *static_cast<T*>(p));
        }) {}

  base::Result<void> Read(std::string_view json) const { return read_(out_, json); }

 private:
  void* out_;
  base::Result<void> (*read_)(void*, std::string_view);
};

class Database : public root::Service, public root::Resetter {
 public:
  // Removes the bucket's key; a missing or expired key fails with the store's not-found error.
  virtual base::Result<void> Delete(std::string_view bucket, std::string_view key) = 0;
  // Reads the record into `target`; false, with the target untouched, when the key is missing or
  // expired.
  virtual base::Result<bool> Get(std::string_view bucket, std::string_view key, Target target) = 0;
  // The bucket's live keys without the bucket and its colon.
  virtual base::Result<std::vector<std::string>> Keys(std::string_view bucket) = 0;
  // Keys from `start` (included) to `end` (excluded); none when start is not below end.
  virtual base::Result<std::vector<std::string>> KeysBetween(std::string_view bucket,
                                                             std::string_view start,
                                                             std::string_view end) = 0;
  // Keys from `start` (included) to the end of the bucket.
  virtual base::Result<std::vector<std::string>> KeysFrom(std::string_view bucket,
                                                          std::string_view start) = 0;
  // Empties the whole store, every domain included, and compacts the file; also after Stop. The
  // set-aside damaged copy and any leftover temporary file go too, so no record survives it.
  base::Result<void> Reset() override = 0;
  virtual base::Result<void> Set(std::string_view bucket, std::string_view key,
                                 const Value& value) = 0;
  // With a positive lifetime the record expires that long after now; otherwise it has none.
  virtual base::Result<void> SetWithExpiry(std::string_view bucket, std::string_view key,
                                           const Value& value, base::Duration lifetime) = 0;
  // Does nothing: NewDatabase opened the store.
  base::Result<void> Start() override = 0;
  // Closes the store for good.
  base::Result<void> Stop() override = 0;
};

// Construction settings.
struct config {
  std::string workdir;
  std::string filename = "data";           // without the ".db" extension
  std::uint64_t compactionSize = 2097152;  // the file must exceed this before it is compacted
  // Growth over the size after the last load or compaction, in percent. At 0 every second with
  // a write would rewrite the whole file once it passes compactionSize, which wears out flash.
  int compactionPercentage = 100;
  // The seams tests use; the service keeps the defaults.
  FileSystem* fs = &PosixFileSystem();
  base::Environment* env = nullptr;  // NewDatabase's
  base::Duration sweepInterval = std::chrono::seconds(1);
};

using Option = std::function<void(config&)>;

Option WithWorkdir(std::string dir);
Option WithFileSystem(FileSystem& fs);
Option WithCompaction(std::uint64_t size, int percentage);
Option WithSweepInterval(base::Duration interval);

// Opens (and when needed repairs) "<workdir>/data.db"; `workdir` wins over a WithWorkdir option.
// `env` gives the records' expiries, the sweeps' now and their waits, whose end its stop is too;
// it must outlive the database.
base::Result<std::shared_ptr<Database>> NewDatabase(const std::string& workdir,
                                                    base::Environment& env,
                                                    const std::vector<Option>& options = {});

// A view whose buckets are "<domain>:<bucket>"; Reset, Start and Stop act on the whole store.
std::shared_ptr<Database> NewDomainDatabase(std::string domain, std::shared_ptr<Database> db);

}  // namespace brackenfold::database
