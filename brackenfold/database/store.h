#pragma once
// The embedded ordered key-value store under Database: one log file of Redis-protocol records
// (record_log.h), to which every committed change is appended and which is replayed when the store
// opens, and an index in memory of every key in byte order. Keys and values stay in the file and
// are read from it (pread) when asked for: the index holds for each key only where its record's key
// and value lie and when it expires, 32 bytes in one sorted array (up to twice that while the array
// has room to grow), however long the key and large the value. A lookup's binary search keeps the
// keys of its first steps in memory (up to one key in 4, 40 bytes and the key each; an open
// keeps them all from the bytes it has read, an overwrite carries its key's over to the new
// record) and reads those of its last steps from the file, most often in one read; a listing
// reads each key it passes. An open reads the file whole once and builds the index in one pass
// for records in key order, as a compaction writes them; the others are sorted and merged in
// after it.
//
//   auto store = Store::Open("work/data.db", PosixFileSystem(), env);
//   if (!store) return store.error();
//   (*store)->Update([](Tx& tx) { return tx.Set("a:k", "{}", 0s); });   // no expiry
//   (*store)->View([](const Tx& tx) { auto v = tx.Get("a:k"); ...; return Result<void>{}; });
//
// A transaction is one call of Update (one writer at a time) or View (any number of readers, never
// beside a writer). An Update whose function fails, or whose records cannot be appended and
// synchronised, leaves memory and file as they were before it. A failed append is cut back to the
// last whole record; when even that fails the store refuses further writes until a compaction
// has rewritten the file whole. A key or value that cannot be read from the file fails its
// transaction.
//
// A background sweep runs once every sweep_interval: it deletes expired keys (reading the index
// only once the earliest expiry it may hold has come) and compacts the file when it is larger than
// compaction_size and has grown by compaction_percentage percent over its size after the last load
// or compaction. Compaction writes "<path>.tmp", synchronises it and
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
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "base/file/file.h"
#include "base/mutex.h"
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
  // Opens the store on its data file, creating an empty one when missing, after removing what an
  // unfinished compaction left ("<path>.tmp"; a copy that cannot be removed is only logged). A file
  // that ends inside its last record is cut back to the last whole record, after the whole file
  // has been copied to `damaged_copy` when one is named: a damaged length in the middle reads as
  // such an end too, and the copy keeps the records it swallowed. Any other damage fails with
  // kCorrupted and leaves the file untouched. `fs` and `env` must outlive the store: `env` gives
  // the expiries' now and the sweep's waits, and its stop ends the sweep.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path, FileSystem& fs,
                                                   base::Environment& env,
                                                   const std::string& damaged_copy = "");
  // A store without a file.
  static std::unique_ptr<Store> OpenMemory(base::Environment& env);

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
  // What the index holds of a key: where its set record's key and value lie in the log, and when
  // it expires. The key itself stays in the log too.
  struct Slot {
    std::uint64_t key = 0;  // offset of the key's first byte
    std::uint32_t keySize = 0;
    std::uint32_t valueGap = 0;  // from the key's first byte to the value's
    std::uint64_t valueSize = 0;
    Clock::time_point expires = kNoExpiry;
    std::uint64_t value() const { return key + valueGap; }
  };
  // Arrays of 16 MiB and more in pages of 2 MiB where the system has them: a lookup among a
  // million keys reaches a random place of the index's 32 MB at each step, which in pages of 4 KiB
  // waits for the page tables too. A smaller array is reached through the processor's cache of
  // them, and would only grow by the rounding to whole pages.
  template <typename T>
  struct LargePages {
    using value_type = T;
    static constexpr std::size_t kPage = std::size_t{2} << 20;
    static constexpr std::size_t kLeast = 8 * kPage;
    LargePages() = default;
    template <typename U>
    LargePages(const LargePages<U>&) {}  // NOLINT: allocators convert implicitly
    T* allocate(std::size_t n);
    void deallocate(T* p, std::size_t n);
    bool operator==(const LargePages&) const = default;
  };
  // Every key's slot in the keys' byte order.
  using Index = std::vector<Slot, LargePages<Slot>>;
  // Bytes read from the file that stay put until the transaction that read them ends.
  class Kept {
   public:
    char* Take(std::size_t size);

   private:
    std::vector<std::unique_ptr<char[]>> chunks_;
    char* next_ = nullptr;
    std::size_t left_ = 0;
  };
  // Writes one piece of a compact log.
  using Sink = std::function<base::Result<void>(std::string_view)>;
  struct Found {
    std::size_t at = 0;    // of the first slot whose key is not below the key looked for
    bool found = false;    // that slot's key is the key
    std::size_t node = 0;  // the step that met the key among the kept ones; 0 when none did
  };

  Store(std::string path, FileSystem* fs, base::Environment& env);
  void StartSweeper();
  base::Result<void> CheckOpen() const LW_REQUIRES_SHARED(mu_);
  Clock::time_point Now() const;
  bool InMemory() const { return fs_ == nullptr; }
  // Appends one transaction's records and synchronises; on failure cuts them back off.
  base::Result<void> AppendLocked(const std::string& records) LW_REQUIRES(mu_);
  // `size` bytes of the log at `at`: from `pending` (the records of the transaction under way,
  // which follow the log's end), from the log in memory, or read from the file into `kept` (or,
  // without it, into `scratch`, whose bytes the next read replaces).
  base::Result<std::string_view> BytesLocked(std::uint64_t at, std::uint64_t size,
                                             std::string_view pending, Kept* kept,
                                             std::string& scratch) const LW_REQUIRES_SHARED(mu_);
  // Reads `size` bytes of the file at `at`, which lie below fileSize_, into `out`.
  base::Result<void> ReadLocked(std::uint64_t at, std::uint64_t size, char* out) const
      LW_REQUIRES_SHARED(mu_);
  base::Result<std::string_view> KeyLocked(const Slot& slot, std::string_view pending, Kept* kept,
                                           std::string& scratch) const LW_REQUIRES_SHARED(mu_);
  // Where `key` is or would go in the index.
  base::Result<Found> FindLocked(std::string_view key, std::string_view pending) const
      LW_REQUIRES_SHARED(mu_);
  // Keeps the keys of every search's steps among more than 8 keys, read from the log's bytes in
  // `log` (the whole file, as an open reads it).
  void KeepPivotsLocked(std::string_view log) LW_REQUIRES(mu_);
  // A committed overwrite moved the key of the kept step `node` from `from` to `to` in the file.
  void MovePivotLocked(std::size_t node, std::uint64_t from, std::uint64_t to) LW_REQUIRES(mu_);
  base::Result<void> CompactLocked() LW_REQUIRES(mu_);
  base::Result<void> SweepLocked() LW_REQUIRES(mu_);
  struct Replay {
    RecordReader::Status status;
    std::size_t offset;
    std::string_view problem;
  };
  // `bytes` lie at `base` in the log and stay there while the replay runs.
  Replay ReplayLocked(std::string_view bytes, std::uint64_t base, Clock::time_point ex_base)
      LW_REQUIRES(mu_);
  // Writes the live keys as set records; returns the number of bytes written. With `placed`, the
  // live keys' slots in what was written.
  base::Result<std::uint64_t> WriteLiveLocked(const Sink& out, Index* placed) const
      LW_REQUIRES_SHARED(mu_);

  // A key the search passes at one node of its tree of steps (1 the first step, 2n and 2n+1 the
  // two after n), by its place in the file.
  struct Pivot {
    std::uint64_t at = 0;
    std::string key;
  };
  // A search keeps the keys of its steps among more than 8 keys, of at most 128 bytes: up to one
  // key in 4, 40 bytes and the key each. Its steps among at most 8 keys that lie within 16 KiB of
  // the file read them in one piece, which a synced write waits for before its append.
  static constexpr std::size_t kLongestKeptPivot = 128;
  static constexpr std::size_t kPieceSlots = 8;
  static constexpr std::uint64_t kPieceBytes = 16 * 1024;

  const std::string path_;  // empty in memory
  FileSystem* const fs_;    // null in memory
  base::Environment& env_;

  mutable base::SharedMutex mu_;
  Index index_ LW_GUARDED_BY(mu_);
  std::unique_ptr<File> file_ LW_GUARDED_BY(mu_);
  std::string memory_ LW_GUARDED_BY(mu_);          // the log of a store without a file
  std::uint64_t fileSize_ LW_GUARDED_BY(mu_) = 0;  // of the file or memory_
  std::uint64_t baseSize_ LW_GUARDED_BY(mu_) = 0;  // size after the last load or compaction
  bool dirty_ LW_GUARDED_BY(mu_) = false;          // written but not synchronised
  // No key of the index expires before it (some may later: a rollback or overwrite leaves it).
  Clock::time_point nextExpiry_ LW_GUARDED_BY(mu_) = Clock::time_point::max();
  bool closed_ LW_GUARDED_BY(mu_) = false;
  std::optional<base::Error> broken_ LW_GUARDED_BY(mu_);  // why writes are refused
  // The records of the last write transaction, whose room the next one takes over.
  std::string spareRecords_ LW_GUARDED_BY(mu_);
  StoreConfig config_ LW_GUARDED_BY(mu_);

  // Searches in readers' transactions keep keys too, beside each other.
  mutable base::Mutex pivotsMu_;
  mutable std::vector<Pivot, LargePages<Pivot>> pivots_
      LW_GUARDED_BY(pivotsMu_);  // of the present file

  std::mutex closeMu_;  // one Close at a time
  base::Mutex sweepMu_;
  base::Condition sweepCv_;
  base::Duration sweepInterval_ LW_GUARDED_BY(sweepMu_);
  std::uint64_t sweepGeneration_ LW_GUARDED_BY(sweepMu_) = 0;  // bumped by SetConfig
  std::jthread sweeper_;
};

// One transaction's view of the store. Expired keys count as absent everywhere. Views returned by
// Get and passed to the listing callbacks are valid until the transaction ends.
class Tx {
 public:
  // Nothing when the key is missing or expired. What cannot be read from the file gives nothing
  // too (a listing stops there), and its error is then the transaction's result, whatever its
  // function returns.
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
  Tx(Store& store, bool writable) : store_(store), writable_(writable) {}
  // Read once, when the transaction first needs it: most commits set keys without an expiry.
  Store::Clock::time_point Now() const {
    if (!now_) now_ = store_.Now();
    return *now_;
  }
  base::Result<void> CheckWritable() const;
  bool Live(const Store::Slot& slot) const {
    return slot.expires == Store::kNoExpiry || slot.expires > Now();
  }
  // The slot's key, kept until the transaction ends; nothing, with the error noted, when it
  // cannot be read.
  std::optional<std::string_view> KeyOf(const Store::Slot& slot) const;
  // Notes the first failed read: it becomes the transaction's result.
  void Failed(const base::Error& e) const {
    if (!failed_) failed_ = e;
  }
  void Rollback();

  // How to undo one change of the index at a place, or the whole index before a DeleteAll. Undone
  // in reverse order, each finds the index as the change left it, so its place still holds.
  struct SlotUndo {
    enum class Was { kReplaced, kInserted, kErased };
    Was was;
    std::size_t at;
    Store::Slot before;  // replaced or erased
  };
  using Undo = std::variant<SlotUndo, Store::Index>;

  Store& store_;
  const bool writable_;
  mutable std::optional<Store::Clock::time_point> now_;
  std::string records_;
  std::vector<Undo> undo_;
  // The kept steps whose keys this transaction's overwrites move, once its records are appended.
  struct Moved {
    std::size_t node;
    std::uint64_t from, to;
  };
  std::vector<Moved> moved_;
  mutable Store::Kept kept_;                   // what was read from the file
  mutable std::string scratch_;                // reads that need not stay
  mutable std::optional<base::Error> failed_;  // the first read that failed
};

// Whether `key` matches a pattern of '*' and '?'.
bool MatchPattern(std::string_view pattern, std::string_view key);

}  // namespace brackenfold::database
