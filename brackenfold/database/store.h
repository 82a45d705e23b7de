#pragma once
// The embedded ordered key-value store under Database: an index of every key in memory, in byte
// order, with where its value lies in one log file of Redis-protocol records (record_log.h), to
// which every committed change is appended and which is replayed when the store opens. Values stay
// in the file and are read from it when asked for, so what the store holds in memory is the keys
// and about 100 bytes of index for each (a tree node with the value's place and expiry), however
// large the values.
//
//   auto store = Store::Open("work/data.db", PosixFileSystem(), SystemClock::Instance());
//   if (!store) return store.error();
//   (*store)->Update([](Tx& tx) { return tx.Set("a:k", "{}", 0s); });   // no expiry
//   (*store)->View([](const Tx& tx) { auto v = tx.Get("a:k"); ...; return Result<void>{}; });
//
// A transaction is one call of Update (one writer at a time) or View (any number of readers, never
// beside a writer). An Update whose function fails, or whose records cannot be appended and
// synchronised, leaves memory and file as they were before it. A failed append is cut back to the
// last whole record; when even that fails the store refuses further writes until a compaction
// has rewritten the file whole. A value that cannot be read from the file fails its transaction.
//
// A background sweep runs once every sweep_interval: it deletes expired keys and compacts the file
// when it is larger than compaction_size and has grown by compaction_percentage percent over its
// size after the last load or compaction. Compaction writes "<path>.tmp", synchronises it and
// renames it over the data file, so a crash leaves the old file or the new one whole; it runs
// beside no transaction, so a reader never sees an index entry of one file with the other.
//
// A store without a file keeps the same records in a log in memory, which its compaction rewrites.
//
// Every failure is a base::Error beginning with "kvstore: ": kind kClosed after Close, kNotFound
// for a missing key, kCorrupted for a damaged file (Open) or record (Load).
//
// Thread-safe. Close stops the sweep and may race with any other call, which then fails as closed;
// the object itself must outlive every caller.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/file/file.h"
#include "base/time.h"
#include "brackenfold/database/record_log.h"

namespace brackenfold::database {

// The store's files go through the one file layer, whose fault injection the tests use.
using base::file::DirOf;
using base::file::File;
using base::file::FileSystem;
using base::file::PosixFileSystem;

// Mode of the data file and its copies: the records tell when the household is at home.
inline constexpr mode_t kDataFileMode = base::file::kPrivateFile;

struct StoreConfig {
  // Synchronise the file before every Update returns; otherwise the sweep synchronises.
  bool sync_every_write = true;
  bool auto_compaction = true;
  std::uint64_t compaction_size = 2 * 1024 * 1024;
  int compaction_percentage = 100;
  base::Duration sweep_interval = std::chrono::seconds(1);
};

class Tx;

class Store {
 public:
  // Opens the store on its data file, creating an empty one when missing. A file that ends inside
  // its last record is cut back to the last whole record, after the whole file has been copied to
  // `damaged_copy` when one is named: a damaged length in the middle reads as such an end too,
  // and the copy keeps the records it swallowed. Any other damage fails with kCorrupted and
  // leaves the file untouched. `fs` and `clock` must outlive the store.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path, FileSystem& fs,
                                                   const base::Clock& clock,
                                                   const std::string& damaged_copy = "");
  // A store without a file.
  static std::unique_ptr<Store> OpenMemory(const base::Clock& clock);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Refuses a negative percentage and a sweep interval that is not positive.
  base::Result<void> SetConfig(const StoreConfig& config);

  base::Result<void> Update(const std::function<base::Result<void>(Tx&)>& fn);
  base::Result<void> View(const std::function<base::Result<void>(const Tx&)>& fn) const;

  // Rewrites the file (or the log in memory) as one set record per live key.
  base::Result<void> Compact();
  // One round of the background sweep, now.
  base::Result<void> Sweep();

  // Applies records from bytes to a store without a file, up to the first damaged one, which fails
  // with kCorrupted (a cut-off tail included); what came before it stays applied. An "ex" expiry
  // counts from `ex_base`. Returns the number of bytes of whole records applied. A store with a
  // file refuses it (kWrongState): its values must lie in its file.
  struct LoadResult {
    std::size_t applied_bytes = 0;
    std::optional<base::Error> error;
  };
  LoadResult Load(std::string_view bytes, std::chrono::system_clock::time_point ex_base);
  // Writes the live keys as a compact log (set records, absolute expiries) to `out`.
  base::Result<void> WriteCompact(File& out) const;

  // A final synchronisation, then the file is closed and the sweep stopped. A second Close fails
  // as closed.
  base::Result<void> Close();

 private:
  friend class Tx;
  using Clock = std::chrono::system_clock;
  // No expiry. No key with an expiry this early is ever kept: it has expired by the time it is
  // set or replayed.
  static constexpr Clock::time_point kNoExpiry = Clock::time_point::min();
  // What the index holds of a key: where its value lies in the log, and when it expires.
  struct Item {
    std::uint64_t offset = 0;  // of the value's first byte
    std::uint64_t size = 0;
    Clock::time_point expires = kNoExpiry;
  };
  using Map = std::map<std::string, Item, std::less<>>;
  // Writes one piece of a compact log.
  using Sink = std::function<base::Result<void>(std::string_view)>;

  Store(std::string path, FileSystem* fs, const base::Clock& clock);
  void StartSweeper();
  base::Result<void> CheckOpen() const;
  Clock::time_point Now() const;
  bool InMemory() const { return fs_ == nullptr; }
  // Appends one transaction's records and synchronises; on failure cuts them back off.
  base::Result<void> AppendLocked(const std::string& records);
  // The item's value: from `pending` (the records of the transaction under way, which follow the
  // log's end), from the log in memory, or read from the file into a new string of `reads`.
  base::Result<std::string_view> ValueLocked(const Item& item, std::string_view pending,
                                             std::deque<std::string>& reads) const;
  base::Result<void> CompactLocked();
  // Moves each written item to its place in the compacted log and drops the items not written.
  void PlaceLocked(const std::vector<std::pair<Item*, std::uint64_t>>& placed);
  base::Result<void> SweepLocked();
  struct Replay {
    RecordReader::Status status;
    std::size_t offset;
    std::string_view problem;
  };
  // `bytes` lie at `base` in the log.
  Replay ReplayLocked(std::string_view bytes, std::uint64_t base, Clock::time_point ex_base);
  // Writes the live keys as set records; returns the number of bytes written. With `placed`, each
  // written item and its value's offset in what was written.
  base::Result<std::uint64_t> WriteLiveLocked(
      const Sink& out, std::vector<std::pair<Item*, std::uint64_t>>* placed) const;

  const std::string path_;  // empty in memory
  FileSystem* const fs_;    // null in memory
  const base::Clock& clock_;

  mutable std::shared_mutex mu_;
  Map map_;                            // guarded by mu_
  std::unique_ptr<File> file_;         // guarded by mu_
  std::string memory_;                 // the log of a store without a file; guarded by mu_
  std::uint64_t fileSize_ = 0;         // of the file or memory_; guarded by mu_
  std::uint64_t baseSize_ = 0;         // size after the last load or compaction; guarded by mu_
  bool dirty_ = false;                 // written but not synchronised; guarded by mu_
  bool closed_ = false;                // guarded by mu_
  std::optional<base::Error> broken_;  // why writes are refused; guarded by mu_
  StoreConfig config_;                 // guarded by mu_

  std::mutex closeMu_;  // one Close at a time
  std::mutex sweepMu_;
  std::condition_variable_any sweepCv_;
  base::Duration sweepInterval_;       // guarded by sweepMu_
  std::uint64_t sweepGeneration_ = 0;  // bumped by SetConfig; guarded by sweepMu_
  std::jthread sweeper_;
};

// One transaction's view of the store. Expired keys count as absent everywhere. Views returned by
// Get and passed to the listing callbacks are valid until the transaction ends.
class Tx {
 public:
  // Nothing when the key is missing or expired. A value that cannot be read from the file gives
  // nothing too, and its error is then the transaction's result, whatever its function returns.
  std::optional<std::string_view> Get(std::string_view key) const;
  // Stores the value; with a positive lifetime the key expires that long after now, otherwise it
  // has no expiry.
  base::Result<void> Set(std::string_view key, std::string_view value, base::Duration lifetime);
  // kNotFound when the key is missing or expired.
  base::Result<void> Delete(std::string_view key);
  base::Result<void> DeleteAll();
  // Live keys that match a pattern of '*' (any run of bytes) and '?' (one byte), ascending; `fn`
  // returns false to stop.
  void AscendKeys(std::string_view pattern, const std::function<bool(std::string_view)>& fn) const;
  // Live keys from `from` (included) to `to` (excluded), ascending.
  void AscendRange(std::string_view from, std::string_view to,
                   const std::function<bool(std::string_view)>& fn) const;

 private:
  friend class Store;
  Tx(Store& store, bool writable) : store_(store), writable_(writable), now_(store.Now()) {}
  base::Result<void> CheckWritable() const;
  bool Live(const Store::Item& item) const {
    return item.expires == Store::kNoExpiry || item.expires > now_;
  }
  void Rollback();

  // How to undo one change: the key's earlier item (none: it was absent), or the whole map before
  // a DeleteAll.
  struct KeyUndo {
    std::string key;
    std::optional<Store::Item> before;
  };
  using Undo = std::variant<KeyUndo, Store::Map>;

  Store& store_;
  const bool writable_;
  const Store::Clock::time_point now_;
  std::string records_;
  std::vector<Undo> undo_;
  mutable std::deque<std::string> reads_;      // values read from the file
  mutable std::optional<base::Error> failed_;  // the first read that failed
};

// Whether `key` matches a pattern of '*' and '?'.
bool MatchPattern(std::string_view pattern, std::string_view key);

}  // namespace brackenfold::database
