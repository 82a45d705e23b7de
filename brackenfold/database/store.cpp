#include "brackenfold/database/store.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/log.h"
#include "base/recover.h"

namespace brackenfold::database {
namespace {

using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Result;
using TimePoint = std::chrono::system_clock::time_point;

Error Closed() { return Error::Kind(ErrorKind::kClosed, "kvstore: database closed"); }

// Adds without overflowing past the clock's range (about the years 1678 to 2262).
TimePoint AddSaturating(TimePoint t, std::chrono::nanoseconds d) {
  static_assert(std::is_same_v<TimePoint::duration, std::chrono::nanoseconds>);
  std::int64_t sum = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    return d.count() > 0 ? TimePoint::max() : TimePoint::min();
  }
  return TimePoint(std::chrono::nanoseconds(sum));
}

TimePoint FromUnixSeconds(std::int64_t s) {
  constexpr auto kMax =
      std::chrono::duration_cast<std::chrono::seconds>(TimePoint::max().time_since_epoch()).count();
  if (s >= kMax) return TimePoint::max();
  if (s <= -kMax) return TimePoint::min();
  return TimePoint(std::chrono::seconds(s));
}

// Whole seconds, rounded up, so that a key never expires earlier after a reload.
std::int64_t ToUnixSeconds(TimePoint t) {
  return std::chrono::ceil<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string_view LiteralPrefix(std::string_view pattern) {
  return pattern.substr(0, std::min(pattern.find_first_of("*?"), pattern.size()));
}

constexpr std::size_t kWriteChunk = 1 << 20;

// The room for a transaction's records kept from one to the next.
constexpr std::size_t kSpareRecords = 64 * 1024;

// A slot places keys up to this size, and the value after the key's bytes and the value's length.
constexpr std::size_t kMaxKey = std::numeric_limits<std::uint32_t>::max() / 2;

std::optional<std::int64_t> RecordedExpiry(TimePoint expires, TimePoint none) {
  if (expires == none) return std::nullopt;
  return ToUnixSeconds(expires);
}

}  // namespace

template <typename T>
T* Store::LargePages<T>::allocate(std::size_t n) {
  if (n > std::numeric_limits<std::size_t>::max() / sizeof(T) - kPage) throw std::bad_alloc();
  const std::size_t bytes = n * sizeof(T);
  if (bytes < kLeast) return std::allocator<T>().allocate(n);
  const std::size_t whole = (bytes + kPage - 1) / kPage * kPage;
  void* p = std::aligned_alloc(kPage, whole);
  if (p == nullptr) throw std::bad_alloc();
  (void)::madvise(p, whole, MADV_HUGEPAGE);  // a hint: without it the pages are only smaller
  return static_cast<T*>(p);
}

template <typename T>
void Store::LargePages<T>::deallocate(T* p, std::size_t n) {
  if (n * sizeof(T) < kLeast) return std::allocator<T>().deallocate(p, n);
  std::free(p);
}

template struct Store::LargePages<Store::Slot>;
template struct Store::LargePages<Store::Pivot>;

bool MatchPattern(std::string_view pattern, std::string_view key) {
  std::size_t p = 0, k = 0, star = std::string_view::npos, mark = 0;
  while (k < key.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = k;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == key[k])) {
      ++p;
      ++k;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      k = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Store::Store(std::string path, FileSystem* fs, base::Environment& env)
    : path_(std::move(path)),
      fs_(fs),
      env_(env),
      sweepCv_(env),
      sweepInterval_(config_.sweep_interval) {}

Store::~Store() {
  if (!closed_) (void)Close();
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, FileSystem& fs,
                                           base::Environment& env,
                                           const std::string& damaged_copy) {
  std::unique_ptr<Store> store(new Store(path, &fs, env));
  // A compaction cut off before its rename leaves its copy of the live keys behind; the data file
  // is whole without it, and nothing else would ever remove it.
  const std::string unfinished = path + ".tmp";
  if (auto removed = fs.Remove(unfinished)) {
    base::log::Warning(fmt::format("kvstore: removed an unfinished compaction's {}", unfinished));
  } else if (!base::IsNotFound(removed.error())) {
    base::log::Warning(
        fmt::format("kvstore: failed to remove an unfinished compaction's {}", unfinished),
        {{"error", removed.error().Text()}});
  }
  std::string bytes;
  TimePoint modified = store->Now();
  if (auto read = fs.ReadAll(path)) {
    bytes = std::move(*read);
    auto info = fs.Stat(path);
    if (!info) return Fail(Error::Wrap(info.error(), "kvstore: failed to read {}", path));
    modified = info->modified;
  } else if (!base::IsNotFound(read.error())) {
    return Fail(Error::Wrap(read.error(), "kvstore: failed to read {}", path));
  }

  base::MutexLock lock(store->mu_);
  Replay replay = store->ReplayLocked(bytes, 0, modified);
  if (replay.status == RecordReader::Status::kInvalid) {
    return Fail(Error::Kind(ErrorKind::kCorrupted, "kvstore: invalid database: {} at byte {}",
                            replay.problem, replay.offset));
  }
  auto file = fs.OpenAppend(path, kDataFileMode);
  if (!file) return Fail(Error::Wrap(file.error(), "kvstore: failed to open {}", path));
  if (replay.status == RecordReader::Status::kTruncated) {
    // A crash in the middle of an append leaves a partial record at the end: drop it, or the next
    // append would follow garbage. One damaged length digit looks the same and would take every
    // later record with it, so nothing is cut before the whole file is kept aside.
    if (!damaged_copy.empty()) {
      if (auto r = base::file::WriteAtomically(fs, damaged_copy, bytes, kDataFileMode); !r) {
        return Fail(
            Error::Wrap(r.error(), "kvstore: failed to set aside {} as {}", path, damaged_copy));
      }
      base::log::Warning(fmt::format(
          "kvstore: cut the unfinished last record off {}: kept {} bytes, set aside {} bytes in {}",
          path, replay.offset, bytes.size() - replay.offset, damaged_copy));
    }
    auto cut = (*file)->Truncate(replay.offset);
    if (cut) cut = (*file)->Sync();
    if (!cut) return Fail(Error::Wrap(cut.error(), "kvstore: failed to cut back {}", path));
  }
  store->KeepPivotsLocked(std::string_view(bytes).substr(0, replay.offset));
  // The keys are read from the file from now on; the index's room for records that turned out to
  // be overwrites is given back once the file's bytes are.
  std::string().swap(bytes);
  Index& index = store->index_;
  if (index.capacity() > index.size() + index.size() / 8) index.shrink_to_fit();
  store->file_ = std::move(*file);
  store->fileSize_ = store->baseSize_ = replay.offset;
  lock.unlock();
  store->StartSweeper();
  return store;
}

std::unique_ptr<Store> Store::OpenMemory(base::Environment& env) {
  std::unique_ptr<Store> store(new Store("", nullptr, env));
  store->StartSweeper();
  return store;
}

void Store::StartSweeper() {
  // Nothing may escape the sweeper's thread: a throwing sweep is logged like a failed one, and the
  // next interval tries again.
  auto sweep_guarded = [this]() -> Result<void> {
    Result<void> r;
    base::Recover([&] { r = Sweep(); },
                  [&](const base::Crash& c) { r = Fail("sweep crashed: {}", c.what); });
    return r;
  };
  sweeper_ = env_.StartThread([this, sweep_guarded](std::stop_token own) {
    // The service's stop of this run ends the sweep for good, as Close does: the database closes
    // soon after, and a run renewed later must not wake a sweep of the one before.
    base::EitherStop either(own, env_.Stop().Token());
    const std::stop_token stop = either.Token();
    base::UniqueLock lock(sweepMu_);
    while (!stop.stop_requested()) {
      std::uint64_t generation = sweepGeneration_;
      bool reconfigured = sweepCv_.WaitFor(lock, sweepInterval_, stop, [&] {
        sweepMu_.AssertHeld();
        return sweepGeneration_ != generation;
      });
      if (stop.stop_requested()) return;
      if (reconfigured) continue;  // wait again with the new interval
      lock.unlock();
      auto r = sweep_guarded();
      lock.lock();
      if (!r) {
        if (base::IsClosed(r.error())) return;
        base::log::Error("kvstore: background sweep failed", {{"error", r.error().Text()}});
      }
    }
  });
}

Result<void> Store::SetConfig(const StoreConfig& config) {
  if (config.compaction_percentage < 0) {
    return Fail(Error::Kind(ErrorKind::kInvalid, "kvstore: negative compaction percentage {}",
                            config.compaction_percentage));
  }
  if (config.sweep_interval <= base::Duration::zero()) {
    return Fail(Error::Kind(ErrorKind::kInvalid, "kvstore: sweep interval must be positive"));
  }
  {
    base::MutexLock lock(mu_);
    if (auto r = CheckOpen(); !r) return r;
    config_ = config;
  }
  {
    base::MutexLock lock(sweepMu_);
    sweepInterval_ = config.sweep_interval;
    ++sweepGeneration_;
  }
  sweepCv_.NotifyAll();
  return {};
}

Result<void> Store::CheckOpen() const {
  if (closed_) return Fail(Closed());
  return {};
}

Store::Clock::time_point Store::Now() const { return env_.Now().Sys(); }

Result<void> Store::Update(const std::function<Result<void>(Tx&)>& fn) {
  base::MutexLock lock(mu_);
  if (auto r = CheckOpen(); !r) return r;
  if (broken_) return Fail(Error::Wrap(*broken_, "kvstore: writes refused"));
  Tx tx(*this, true);
  tx.records_.swap(spareRecords_);
  // What a large transaction took is given back rather than kept for the small ones after it.
  auto spare = [&] {
    mu_.AssertHeld();
    tx.records_.clear();
    if (tx.records_.capacity() <= kSpareRecords) spareRecords_.swap(tx.records_);
  };
  auto done = fn(tx);
  if (tx.failed_) done = Fail(*tx.failed_);
  if (!done) {
    tx.Rollback();
    spare();
    return done;
  }
  if (!tx.records_.empty()) {
    if (auto r = AppendLocked(tx.records_); !r) {
      tx.Rollback();
      spare();
      return r;
    }
  }
  // The overwritten keys' records are in the file now: their kept steps still hold.
  for (const Tx::Moved& m : tx.moved_) MovePivotLocked(m.node, m.from, m.to);
  spare();
  return {};
}

Result<void> Store::View(const std::function<Result<void>(const Tx&)>& fn) const {
  base::ReaderLock lock(mu_);
  if (auto r = CheckOpen(); !r) return r;
  Tx tx(const_cast<Store&>(*this), false);
  auto r = fn(tx);
  if (tx.failed_) return Fail(*tx.failed_);
  return r;
}

Result<void> Store::AppendLocked(const std::string& records) {
  if (InMemory()) {
    memory_ += records;
    fileSize_ += records.size();
    return {};
  }
  Result<void> r =
      config_.sync_every_write ? file_->AppendDurably(records) : file_->Append(records);
  if (r) {
    fileSize_ += records.size();
    dirty_ = !config_.sync_every_write;
    return {};
  }
  // Cut off what part of the records reached the file, so that the next append follows a whole
  // record and a later open does not take this failure for damage and drop what came after it.
  if (auto cut = file_->Truncate(fileSize_); !cut) {
    broken_ = Error::Wrap(cut.error(), "kvstore: failed to cut back a failed append to {}", path_);
    base::log::Error("kvstore: refusing writes until the data file is rewritten",
                     {{"error", broken_->Text()}});
  }
  return Fail(Error::Wrap(r.error(), "kvstore: failed to append to {}", path_));
}

char* Store::Kept::Take(std::size_t size) {
  // Small at first, as most transactions read one key's bytes; doubling up to 16 KiB for listings.
  constexpr std::size_t kFirst = 1024, kLargest = kFirst << 4;
  if (size > kLargest / 4) return chunks_.emplace_back(new char[size]).get();
  if (size > left_) {
    const std::size_t chunk = std::max(size, kFirst << std::min<std::size_t>(chunks_.size(), 4));
    next_ = chunks_.emplace_back(new char[chunk]).get();
    left_ = chunk;
  }
  char* out = next_;
  next_ += size;
  left_ -= size;
  return out;
}

Result<std::string_view> Store::BytesLocked(std::uint64_t at, std::uint64_t size,
                                            std::string_view pending, Kept* kept,
                                            std::string& scratch) const {
  if (at >= fileSize_) {
    // The records under way grow with the next change: what a caller keeps is copied.
    const std::string_view bytes = pending.substr(at - fileSize_, size);
    if (!kept || bytes.empty()) return bytes;
    char* out = kept->Take(bytes.size());
    std::memcpy(out, bytes.data(), bytes.size());
    return std::string_view(out, bytes.size());
  }
  if (InMemory()) return std::string_view(memory_).substr(at, size);
  char* out = nullptr;
  if (kept) {
    out = kept->Take(size);
  } else {
    scratch.resize(size);
    out = scratch.data();
  }
  if (auto r = ReadLocked(at, size, out); !r) return Fail(r.error());
  return std::string_view(out, size);
}

Result<void> Store::ReadLocked(std::uint64_t at, std::uint64_t size, char* out) const {
  if (auto r = file_->ReadAt(at, size, out); !r) {
    return Fail(Error::Wrap(r.error(), "kvstore: failed to read {} at byte {}", path_, at));
  }
  return {};
}

Result<std::string_view> Store::KeyLocked(const Slot& slot, std::string_view pending, Kept* kept,
                                          std::string& scratch) const {
  return BytesLocked(slot.key, slot.keySize, pending, kept, scratch);
}

Result<Store::Found> Store::FindLocked(std::string_view key, std::string_view pending) const {
  // Each read of the file is a system call, and may wait for the disk: the keys of a search's
  // first steps, the same for every key looked for, are kept between searches, and its last steps
  // read the keys they may still meet in one piece.
  std::string scratch;
  std::size_t lo = 0, hi = index_.size(), node = 1;
  bool equal = false;   // the search met the key
  std::size_t met = 0;  // the kept step that met it
  const Slot* const slots = index_.data();
  auto step = [&](std::size_t mid, int c, bool kept) {
    if (c < 0) {
      lo = mid + 1;
      node = 2 * node + 1;
    } else if (c > 0) {
      hi = mid;
      node = 2 * node;
    } else {
      // Each key has one slot: the search ends where it meets its key.
      lo = hi = mid;
      equal = true;
      met = kept ? node : 0;
    }
  };
  // A commit's search runs after the sync of the one before, with the index and the kept keys
  // gone from the processor's caches: each step starts the loads of both steps that may follow
  // it, so that the wait for its own overlaps theirs.
  auto ahead = [&](std::size_t mid) {
    __builtin_prefetch(slots + lo + (mid - lo) / 2);
    if (mid + 1 < hi) __builtin_prefetch(slots + mid + 1 + (hi - mid - 1) / 2);
  };
  if (!InMemory()) {
    base::UniqueLock lock(pivotsMu_);
    while (hi - lo > kPieceSlots) {
      const std::size_t mid = lo + (hi - lo) / 2;
      ahead(mid);
      if (2 * node + 1 < pivots_.size()) {
        __builtin_prefetch(&pivots_[2 * node]);
        __builtin_prefetch(&pivots_[2 * node + 1]);
      }
      const Slot& slot = slots[mid];
      // Bytes of the file stay what they are until a compaction replaces it, which forgets the
      // kept keys; those of the records under way may yet be cut off.
      const bool keep = slot.key + slot.keySize <= fileSize_ && slot.keySize <= kLongestKeptPivot;
      if (keep && node < pivots_.size() && pivots_[node].at == slot.key &&
          pivots_[node].key.size() == slot.keySize) {
        step(mid, std::string_view(pivots_[node].key).compare(key), true);
        continue;
      }
      // Readers search beside each other: none holds the others back while it reads the file.
      lock.unlock();
      auto read = KeyLocked(slot, pending, nullptr, scratch);
      lock.lock();
      if (!read) return Fail(read.error());
      if (keep) {
        if (pivots_.size() <= node) pivots_.resize(std::bit_ceil(node + 1));
        pivots_[node] = Pivot{slot.key, std::string(*read)};
      }
      step(mid, read->compare(key), keep);
    }
  }
  // The last steps, among at most 8 keys. Those whose records lie within 16 KiB of each other
  // are read in one piece (on the stack), and each of them narrows the search, wherever it lies
  // among the 8: only the keys left between two of them, whose records an overwrite has moved
  // elsewhere, are read one by one.
  char piece[kPieceBytes];
  if (lo < hi && !InMemory()) {
    struct Span {
      std::uint64_t from, to;
    };
    std::array<Span, kPieceSlots> spans{};
    std::size_t n = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint64_t end = slots[i].key + slots[i].keySize;
      if (end <= fileSize_) spans[n++] = Span{slots[i].key, end};
    }
    std::sort(spans.begin(), spans.begin() + static_cast<std::ptrdiff_t>(n),
              [](const Span& a, const Span& b) { return a.from < b.from; });
    // The run of them that fits in the piece with the most keys.
    std::uint64_t from = 0, to = 0;
    std::size_t most = 0;
    for (std::size_t a = 0; a < n; ++a) {
      std::size_t b = a;
      std::uint64_t end = spans[a].to;
      while (b < n && spans[b].to - spans[a].from <= kPieceBytes)
        end = std::max(end, spans[b++].to);
      if (b - a > most) {
        most = b - a;
        from = spans[a].from;
        to = end;
      }
    }
    if (most > 1) {
      if (auto r = ReadLocked(from, to - from, piece); !r) return Fail(r.error());
      std::size_t first = lo, last = hi;  // the key lies in [first, last]
      for (std::size_t i = lo; i < hi; ++i) {
        const Slot& slot = slots[i];
        if (slot.key < from || slot.key + slot.keySize > to) continue;
        const int c = std::string_view(piece + (slot.key - from), slot.keySize).compare(key);
        if (c < 0) {
          first = i + 1;
        } else {
          if (c == 0) equal = true;
          last = i;
          break;
        }
      }
      lo = equal ? last : first;
      hi = last;
    }
  }
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    auto read = KeyLocked(slots[mid], pending, nullptr, scratch);
    if (!read) return Fail(read.error());
    step(mid, read->compare(key), false);
  }
  return Found{lo, equal, met};
}

void Store::KeepPivotsLocked(std::string_view log) {
  // The steps of every search (1 the first, 2n and 2n+1 the two after n), which a store just
  // opened would otherwise read from the file one search at a time. Walked twice, for the
  // highest step first, with a stack as deep as the tree.
  struct Step {
    std::size_t lo, hi, node;
  };
  auto walk = [&](auto&& visit) {
    mu_.AssertHeld();
    std::vector<Step> stack{{0, index_.size(), 1}};
    while (!stack.empty()) {
      const Step s = stack.back();
      stack.pop_back();
      if (s.hi - s.lo <= kPieceSlots) continue;
      const std::size_t mid = s.lo + (s.hi - s.lo) / 2;
      visit(s.node, mid);
      stack.push_back({s.lo, mid, 2 * s.node});
      stack.push_back({mid + 1, s.hi, 2 * s.node + 1});
    }
  };
  std::size_t highest = 0;
  walk([&](std::size_t node, std::size_t) { highest = std::max(highest, node); });
  if (highest == 0) return;
  base::MutexLock lock(pivotsMu_);
  pivots_.clear();
  pivots_.resize(std::bit_ceil(highest + 1));
  walk([&](std::size_t node, std::size_t mid) {
    pivotsMu_.AssertHeld();
    mu_.AssertHeld();
    const Slot& slot = index_[mid];
    if (slot.keySize > kLongestKeptPivot || slot.key + slot.keySize > log.size()) return;
    pivots_[node] = Pivot{slot.key, std::string(log.substr(slot.key, slot.keySize))};
  });
}

void Store::MovePivotLocked(std::size_t node, std::uint64_t from, std::uint64_t to) {
  base::MutexLock lock(pivotsMu_);
  if (node < pivots_.size() && pivots_[node].at == from) pivots_[node].at = to;
}

Result<std::uint64_t> Store::WriteLiveLocked(const Sink& out, Index* placed) const {
  const TimePoint now = Now();
  std::string chunk, scratch;
  std::uint64_t written = 0;
  for (const Slot& slot : index_) {
    if (slot.expires != kNoExpiry && slot.expires <= now) continue;
    // Key and value in one read: they lie in one record, the value's length between them.
    auto bytes = BytesLocked(slot.key, slot.valueGap + slot.valueSize, {}, nullptr, scratch);
    if (!bytes) return Fail(bytes.error());
    const SetPlace at =
        AppendSet(chunk, bytes->substr(0, slot.keySize), bytes->substr(slot.valueGap),
                  RecordedExpiry(slot.expires, kNoExpiry));
    if (placed) {
      Slot moved = slot;
      moved.key = written + at.key;
      moved.valueGap = static_cast<std::uint32_t>(at.value - at.key);
      placed->push_back(moved);
    }
    if (chunk.size() >= kWriteChunk) {
      if (auto r = out(chunk); !r) return Fail(r.error());
      written += chunk.size();
      chunk.clear();
    }
  }
  if (!chunk.empty()) {
    if (auto r = out(chunk); !r) return Fail(r.error());
    written += chunk.size();
  }
  return written;
}

Result<void> Store::WriteCompact(File& out) const {
  base::ReaderLock lock(mu_);
  if (auto r = CheckOpen(); !r) return r;
  auto written = WriteLiveLocked([&](std::string_view b) { return out.Append(b); }, nullptr);
  if (!written) return Fail(written.error());
  return out.Sync();
}

Result<void> Store::Compact() {
  base::MutexLock lock(mu_);
  if (auto r = CheckOpen(); !r) return r;
  return CompactLocked();
}

Result<void> Store::CompactLocked() {
  // The live keys at their new places. What expired is left out: it has no record in the new log,
  // and a clock set back must not bring it back with a place in the old one.
  Index placed;
  placed.reserve(index_.size());
  if (InMemory()) {
    std::string log;
    auto size = WriteLiveLocked(
        [&](std::string_view b) -> Result<void> {
          log += b;
          return {};
        },
        &placed);
    if (!size) return Fail(Error::Wrap(size.error(), "kvstore: failed to compact in memory"));
    memory_ = std::move(log);
    fileSize_ = baseSize_ = *size;
    index_ = std::move(placed);
    return {};
  }
  if (!file_) return {};
  const std::string tmp = path_ + ".tmp";
  auto fail = [&](const Error& e) {
    (void)fs_->Remove(tmp);
    return Fail(Error::Wrap(e, "kvstore: failed to compact {}", path_));
  };
  auto out = fs_->Create(tmp, kDataFileMode);
  if (!out) return fail(out.error());
  auto size = WriteLiveLocked([&](std::string_view b) { return (*out)->Append(b); }, &placed);
  if (!size) return fail(size.error());
  if (auto r = (*out)->Sync(); !r) return fail(r.error());
  if (auto r = fs_->Rename(tmp, path_); !r) return fail(r.error());
  // The new file is the data file now, whatever happens next; its open handle carries on, and
  // every key and value is read from it at its new place. No transaction runs meanwhile (mu_ is
  // held exclusively), so none reads an old place in the new file.
  (void)file_->Close();
  file_ = std::move(*out);
  {
    base::MutexLock pivots(pivotsMu_);
    pivots_.clear();
  }
  fileSize_ = baseSize_ = *size;
  dirty_ = false;
  broken_.reset();
  index_ = std::move(placed);
  if (auto r = fs_->SyncDir(DirOf(path_)); !r) {
    return Fail(Error::Wrap(r.error(), "kvstore: failed to compact {}", path_));
  }
  return {};
}

Result<void> Store::Sweep() {
  base::MutexLock lock(mu_);
  if (auto r = CheckOpen(); !r) return r;
  return SweepLocked();
}

Result<void> Store::SweepLocked() {
  const TimePoint now = Now();
  auto expired = [&](const Slot& slot) { return slot.expires != kNoExpiry && slot.expires <= now; };
  // Most sweeps find nothing that can have expired and leave the index unread: at a million keys
  // a pass over it holds every transaction back for milliseconds.
  if (!broken_ && nextExpiry_ <= now) {
    TimePoint next = TimePoint::max();
    std::string records, scratch;
    bool any = false;
    for (const Slot& slot : index_) {
      if (slot.expires == kNoExpiry) continue;
      if (!expired(slot)) {
        next = std::min(next, slot.expires);
        continue;
      }
      any = true;
      // Logged as deletions too, so that a clock set back cannot bring the keys back after a
      // reload.
      if (!file_) continue;
      auto key = KeyLocked(slot, {}, nullptr, scratch);
      if (!key) return Fail(key.error());
      AppendDel(records, *key);
    }
    if (any) {
      if (file_) {
        if (auto r = AppendLocked(records); !r) return r;
      }
      std::erase_if(index_, expired);
    }
    nextExpiry_ = next;
  }
  if (file_ && dirty_) {
    if (auto r = file_->Sync(); !r)
      return Fail(Error::Wrap(r.error(), "kvstore: failed to sync {}", path_));
    dirty_ = false;
  }
  if (config_.auto_compaction && fileSize_ > config_.compaction_size) {
    const std::uint64_t pct = static_cast<std::uint64_t>(config_.compaction_percentage);
    if (fileSize_ > baseSize_ + baseSize_ / 100 * pct + baseSize_ % 100 * pct / 100) {
      return CompactLocked();
    }
  }
  return {};
}

Store::Replay Store::ReplayLocked(std::string_view bytes, std::uint64_t base, TimePoint ex_base) {
  const TimePoint now = Now();
  // The keys lie in the log in memory: the file's bytes (an open, at base 0), or memory_, which
  // holds the index's keys and `bytes` too.
  const std::string_view log = InMemory() ? std::string_view(memory_) : bytes;
  auto key_of = [&](const Slot& slot) { return log.substr(slot.key, slot.keySize); };
  // A record whose key is above every key seen so far goes straight onto the index's end: a
  // compacted file's records are all such, so that its replay is one pass with one comparison a
  // record. Any other record waits in `later`, in the file's order, to be sorted and merged in at
  // the end: it follows in the file whatever the index holds of its key.
  struct Later {
    Slot slot;
    bool set;  // otherwise the key goes
  };
  std::vector<Later> later;
  bool seen = !index_.empty();
  std::string_view highest = seen ? key_of(index_.back()) : std::string_view();
  const std::size_t before = index_.size();
  std::size_t records = 0;
  RecordReader reader(bytes);
  Record rec;
  RecordReader::Status status;
  std::size_t whole = 0;  // the end of the last record applied
  std::string_view problem;
  while ((status = reader.Next(rec)) == RecordReader::Status::kRecord) {
    ++records;
    const std::uint64_t key_at = base + static_cast<std::uint64_t>(rec.key.data() - bytes.data());
    const bool above = !seen || rec.key > highest;
    switch (rec.kind) {
      case Record::Kind::kSet: {
        // Beyond what a slot can place, and beyond what any file of this store can hold anyway.
        if (rec.key.size() > kMaxKey) {
          status = RecordReader::Status::kInvalid;
          problem = "key too long";
          break;
        }
        Slot slot{key_at, static_cast<std::uint32_t>(rec.key.size()),
                  static_cast<std::uint32_t>(rec.value.data() - rec.key.data()), rec.value.size(),
                  kNoExpiry};
        if (rec.expiry == Record::Expiry::kAbsolute) slot.expires = FromUnixSeconds(rec.seconds);
        if (rec.expiry == Record::Expiry::kRelative) {
          slot.expires = AddSaturating(ex_base, std::chrono::seconds(std::clamp<std::int64_t>(
                                                    rec.seconds, -(1LL << 33), 1LL << 33)));
        }
        const bool expired = slot.expires != kNoExpiry && slot.expires <= now;
        if (slot.expires != kNoExpiry && !expired)
          nextExpiry_ = std::min(nextExpiry_, slot.expires);
        if (!above) {
          later.push_back(Later{slot, !expired});
        } else if (!expired) {
          // Room for the records to come at the rate of those so far, so that the index is not
          // copied over and over while the file's bytes are in memory beside it.
          if (index_.size() == index_.capacity() && records >= 1024) {
            const double rate = static_cast<double>(bytes.size()) /
                                static_cast<double>(std::max<std::size_t>(reader.offset(), 1));
            const auto expected =
                before + static_cast<std::size_t>(static_cast<double>(records) * rate * 1.05);
            index_.reserve(std::max(expected, index_.size() + index_.size() / 8) + 64);
          }
          index_.push_back(slot);
          highest = rec.key;
          seen = true;
        }
        break;
      }
      case Record::Kind::kDel:
        // A key above every other has nothing to delete.
        if (!above)
          later.push_back(Later{Slot{key_at, static_cast<std::uint32_t>(rec.key.size())}, false});
        break;
      case Record::Kind::kFlush:
        index_.clear();
        later.clear();
        seen = false;
        highest = {};
        break;
    }
    if (status != RecordReader::Status::kRecord) break;
    whole = reader.offset();
  }
  if (status != RecordReader::Status::kInvalid || problem.empty()) {
    whole = reader.offset();
    problem = reader.problem();
  }
  if (!later.empty()) {
    // By key, and of one key in the file's order: the last record decides.
    std::sort(later.begin(), later.end(), [&](const Later& a, const Later& b) {
      if (const int c = key_of(a.slot).compare(key_of(b.slot)); c != 0) return c < 0;
      return a.slot.key < b.slot.key;
    });
    std::size_t last = 0;
    for (std::size_t i = 0; i < later.size(); ++i) {
      if (i + 1 < later.size() && key_of(later[i + 1].slot) == key_of(later[i].slot)) continue;
      later[last++] = later[i];
    }
    later.resize(last);
    // Merged from the back within the index, so that it needs no second copy: what is written
    // lies above what is still to be read.
    const std::size_t kept = index_.size();
    const auto sets = static_cast<std::size_t>(
        std::count_if(later.begin(), later.end(), [](const Later& l) { return l.set; }));
    index_.resize(kept + sets);
    std::size_t from = kept, write = kept + sets;
    for (std::size_t j = later.size(); j > 0;) {
      const Later& l = later[j - 1];
      const int c = from > 0 ? key_of(index_[from - 1]).compare(key_of(l.slot)) : -1;
      if (c > 0) {
        index_[--write] = index_[--from];
        continue;
      }
      if (c == 0) --from;  // the older record of the key
      if (l.set) index_[--write] = l.slot;
      --j;
    }
    std::move(index_.begin() + static_cast<std::ptrdiff_t>(write), index_.end(),
              index_.begin() + static_cast<std::ptrdiff_t>(from));
    index_.resize(from + (kept + sets - write));
  }
  return Replay{status, whole, problem};
}

Store::LoadResult Store::Load(std::string_view bytes, TimePoint ex_base) {
  base::MutexLock lock(mu_);
  if (auto r = CheckOpen(); !r) return LoadResult{0, r.error()};
  if (!InMemory()) {
    return LoadResult{
        0, Error::Kind(ErrorKind::kWrongState, "kvstore: only a store without a file loads bytes")};
  }
  // The records go into the log first, so that their keys and values lie where the slots say;
  // what follows the last whole record is cut off again.
  const std::uint64_t base = fileSize_;
  memory_.append(bytes);
  Replay replay = ReplayLocked(std::string_view(memory_).substr(base), base, ex_base);
  memory_.resize(base + replay.offset);
  fileSize_ = memory_.size();
  LoadResult result{replay.offset, std::nullopt};
  if (replay.status != RecordReader::Status::kEnd) {
    result.error = Error::Kind(ErrorKind::kCorrupted, "kvstore: invalid database: {} at byte {}",
                               replay.problem, replay.offset);
  }
  return result;
}

Result<void> Store::Close() {
  std::lock_guard close_lock(closeMu_);
  {
    base::ReaderLock lock(mu_);
    if (auto r = CheckOpen(); !r) return r;
  }
  // Not under mu_: the sweep takes it.
  sweeper_.request_stop();
  if (sweeper_.joinable()) sweeper_.join();

  base::MutexLock lock(mu_);
  Result<void> result;
  if (file_) {
    result = file_->Sync();
    auto closed = file_->Close();
    if (result && !closed) result = closed;
    file_.reset();
  }
  closed_ = true;
  index_.clear();
  index_.shrink_to_fit();
  {
    base::MutexLock pivots(pivotsMu_);
    pivots_ = {};
  }
  memory_.clear();
  memory_.shrink_to_fit();
  if (!result) return Fail(Error::Wrap(result.error(), "kvstore: failed to close {}", path_));
  return {};
}

Result<void> Tx::CheckWritable() const {
  if (!writable_)
    return Fail(Error::Kind(ErrorKind::kWrongState, "kvstore: transaction is read-only"));
  return {};
}

std::optional<std::string_view> Tx::KeyOf(const Store::Slot& slot) const {
  store_.mu_.AssertReaderHeld();  // a transaction runs inside View or Update
  auto key = store_.KeyLocked(slot, records_, &kept_, scratch_);
  if (!key) {
    Failed(key.error());
    return std::nullopt;
  }
  return *key;
}

std::optional<std::string_view> Tx::Get(std::string_view key) const {
  store_.mu_.AssertReaderHeld();
  auto found = store_.FindLocked(key, records_);
  if (!found) {
    Failed(found.error());
    return std::nullopt;
  }
  if (!found->found) return std::nullopt;
  const Store::Slot& slot = store_.index_[found->at];
  if (!Live(slot)) return std::nullopt;
  auto value = store_.BytesLocked(slot.value(), slot.valueSize, records_, &kept_, scratch_);
  if (!value) {
    // A value that cannot be read is no missing key: the transaction fails with it.
    Failed(value.error());
    return std::nullopt;
  }
  return *value;
}

Result<void> Tx::Set(std::string_view key, std::string_view value, base::Duration lifetime) {
  store_.mu_.AssertHeld();  // a writable one runs inside Update
  if (auto r = CheckWritable(); !r) return r;
  if (key.size() > kMaxKey) {
    return Fail(Error::Kind(ErrorKind::kInvalid, "kvstore: key of {} bytes too long", key.size()));
  }
  auto found = store_.FindLocked(key, records_);
  if (!found) return Fail(found.error());
  Store::Slot slot;
  slot.keySize = static_cast<std::uint32_t>(key.size());
  slot.valueSize = value.size();
  if (lifetime > base::Duration::zero()) {
    slot.expires = AddSaturating(Now(), lifetime);
    store_.nextExpiry_ = std::min(store_.nextExpiry_, slot.expires);
  }
  // One allocation for the record: appended piece by piece it would grow a few times.
  const std::size_t need = records_.size() + key.size() + value.size() + 96;
  if (records_.capacity() < need) records_.reserve(std::max(need, 2 * records_.capacity()));
  // The records follow the log's end once appended; until then the key and value are read from
  // them.
  const SetPlace at =
      AppendSet(records_, key, value, RecordedExpiry(slot.expires, Store::kNoExpiry));
  slot.key = store_.fileSize_ + at.key;
  slot.valueGap = static_cast<std::uint32_t>(at.value - at.key);
  auto& index = store_.index_;
  if (found->found) {
    undo_.emplace_back(SlotUndo{SlotUndo::Was::kReplaced, found->at, index[found->at]});
    if (found->node != 0) moved_.push_back(Moved{found->node, index[found->at].key, slot.key});
    index[found->at] = slot;
  } else {
    undo_.emplace_back(SlotUndo{SlotUndo::Was::kInserted, found->at, {}});
    index.insert(index.begin() + static_cast<std::ptrdiff_t>(found->at), slot);
  }
  return {};
}

Result<void> Tx::Delete(std::string_view key) {
  store_.mu_.AssertHeld();
  if (auto r = CheckWritable(); !r) return r;
  auto found = store_.FindLocked(key, records_);
  if (!found) return Fail(found.error());
  auto& index = store_.index_;
  if (!found->found || !Live(index[found->at])) {
    return Fail(Error::Kind(ErrorKind::kNotFound, "kvstore: not found"));
  }
  AppendDel(records_, key);
  undo_.emplace_back(SlotUndo{SlotUndo::Was::kErased, found->at, index[found->at]});
  index.erase(index.begin() + static_cast<std::ptrdiff_t>(found->at));
  return {};
}

Result<void> Tx::DeleteAll() {
  store_.mu_.AssertHeld();
  if (auto r = CheckWritable(); !r) return r;
  AppendFlush(records_);
  undo_.emplace_back(std::move(store_.index_));
  store_.index_.clear();
  return {};
}

void Tx::Rollback() {
  store_.mu_.AssertHeld();
  auto& index = store_.index_;
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
    if (auto* u = std::get_if<SlotUndo>(&*it)) {
      const auto at = index.begin() + static_cast<std::ptrdiff_t>(u->at);
      switch (u->was) {
        case SlotUndo::Was::kReplaced:
          *at = u->before;
          break;
        case SlotUndo::Was::kInserted:
          index.erase(at);
          break;
        case SlotUndo::Was::kErased:
          index.insert(at, u->before);
          break;
      }
    } else {
      index = std::move(std::get<Store::Index>(*it));
    }
  }
  undo_.clear();
  records_.clear();
}

void Tx::AscendKeys(std::string_view pattern,
                    const std::function<bool(std::string_view)>& fn) const {
  store_.mu_.AssertReaderHeld();
  const std::string_view prefix = LiteralPrefix(pattern);
  auto found = store_.FindLocked(prefix, records_);
  if (!found) return Failed(found.error());
  if (prefix.size() == pattern.size()) {
    if (found->found && Live(store_.index_[found->at])) {
      if (auto key = KeyOf(store_.index_[found->at])) fn(*key);
    }
    return;
  }
  for (std::size_t i = found->at; i < store_.index_.size(); ++i) {
    auto key = KeyOf(store_.index_[i]);
    if (!key || !key->starts_with(prefix)) return;
    if (Live(store_.index_[i]) && MatchPattern(pattern, *key) && !fn(*key)) return;
  }
}

void Tx::AscendRange(std::string_view from, std::string_view to,
                     const std::function<bool(std::string_view)>& fn) const {
  store_.mu_.AssertReaderHeld();
  if (!(from < to)) return;
  auto found = store_.FindLocked(from, records_);
  if (!found) return Failed(found.error());
  for (std::size_t i = found->at; i < store_.index_.size(); ++i) {
    auto key = KeyOf(store_.index_[i]);
    if (!key || !(*key < to)) return;
    if (Live(store_.index_[i]) && !fn(*key)) return;
  }
}

}  // namespace brackenfold::database
