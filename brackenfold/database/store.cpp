#include "brackenfold/database/store.h"

#include <algorithm>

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

std::optional<std::int64_t> RecordedExpiry(TimePoint expires, TimePoint none) {
  if (expires == none) return std::nullopt;
  return ToUnixSeconds(expires);
}

}  // namespace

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

Store::Store(std::string path, FileSystem* fs, const base::Clock& clock)
    : path_(std::move(path)), fs_(fs), clock_(clock), sweepInterval_(config_.sweep_interval) {}

Store::~Store() {
  if (!closed_) (void)Close();
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, FileSystem& fs,
                                           const base::Clock& clock,
                                           const std::string& damaged_copy) {
  std::unique_ptr<Store> store(new Store(path, &fs, clock));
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

  std::unique_lock lock(store->mu_);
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
  store->file_ = std::move(*file);
  store->fileSize_ = store->baseSize_ = replay.offset;
  lock.unlock();
  store->StartSweeper();
  return store;
}

std::unique_ptr<Store> Store::OpenMemory(const base::Clock& clock) {
  std::unique_ptr<Store> store(new Store("", nullptr, clock));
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
  sweeper_ = std::jthread([this, sweep_guarded](std::stop_token stop) {
    std::unique_lock lock(sweepMu_);
    while (!stop.stop_requested()) {
      std::uint64_t generation = sweepGeneration_;
      bool reconfigured = sweepCv_.wait_for(lock, stop, sweepInterval_,
                                            [&] { return sweepGeneration_ != generation; });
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
    std::unique_lock lock(mu_);
    if (auto r = CheckOpen(); !r) return r;
    config_ = config;
  }
  {
    std::lock_guard lock(sweepMu_);
    sweepInterval_ = config.sweep_interval;
    ++sweepGeneration_;
  }
  sweepCv_.notify_all();
  return {};
}

Result<void> Store::CheckOpen() const {
  if (closed_) return Fail(Closed());
  return {};
}

Store::Clock::time_point Store::Now() const { return clock_.Now().Sys(); }

Result<void> Store::Update(const std::function<Result<void>(Tx&)>& fn) {
  std::unique_lock lock(mu_);
  if (auto r = CheckOpen(); !r) return r;
  if (broken_) return Fail(Error::Wrap(*broken_, "kvstore: writes refused"));
  Tx tx(*this, true);
  auto done = fn(tx);
  if (tx.failed_) done = Fail(*tx.failed_);
  if (!done) {
    tx.Rollback();
    return done;
  }
  if (!tx.records_.empty()) {
    if (auto r = AppendLocked(tx.records_); !r) {
      tx.Rollback();
      return r;
    }
  }
  return {};
}

Result<void> Store::View(const std::function<Result<void>(const Tx&)>& fn) const {
  std::shared_lock lock(mu_);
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
  Result<void> r = file_->Append(records);
  if (r && config_.sync_every_write) r = file_->Sync();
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

Result<std::string_view> Store::ValueLocked(const Item& item, std::string_view pending,
                                            std::deque<std::string>& reads) const {
  if (item.offset >= fileSize_) return pending.substr(item.offset - fileSize_, item.size);
  if (InMemory()) return std::string_view(memory_).substr(item.offset, item.size);
  std::string& value = reads.emplace_back(item.size, '\0');
  if (auto r = file_->ReadAt(item.offset, item.size, value.data()); !r) {
    reads.pop_back();
    return Fail(Error::Wrap(r.error(), "kvstore: failed to read a value of {} at byte {}", path_,
                            item.offset));
  }
  return value;
}

Result<std::uint64_t> Store::WriteLiveLocked(
    const Sink& out, std::vector<std::pair<Item*, std::uint64_t>>* placed) const {
  const TimePoint now = Now();
  std::string chunk;
  std::deque<std::string> reads;
  std::uint64_t written = 0;
  // Mutable items only for `placed`, which a caller holding mu_ exclusively moves afterwards.
  for (auto& [key, item] : const_cast<Map&>(map_)) {
    if (item.expires != kNoExpiry && item.expires <= now) continue;
    auto value = ValueLocked(item, {}, reads);
    if (!value) return Fail(value.error());
    const std::size_t at = AppendSet(chunk, key, *value, RecordedExpiry(item.expires, kNoExpiry));
    reads.clear();
    if (placed) placed->emplace_back(&item, written + at);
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
  std::shared_lock lock(mu_);
  if (auto r = CheckOpen(); !r) return r;
  auto written = WriteLiveLocked([&](std::string_view b) { return out.Append(b); }, nullptr);
  if (!written) return Fail(written.error());
  return out.Sync();
}

Result<void> Store::Compact() {
  std::unique_lock lock(mu_);
  if (auto r = CheckOpen(); !r) return r;
  return CompactLocked();
}

void Store::PlaceLocked(const std::vector<std::pair<Item*, std::uint64_t>>& placed) {
  for (const auto& [item, offset] : placed) item->offset = offset;
  // What was not written had expired: it has no value in the new log, and a clock set back must
  // not bring it back with a place in the old one.
  std::size_t kept = 0;
  for (auto it = map_.begin(); it != map_.end();) {
    if (kept < placed.size() && placed[kept].first == &it->second) {
      ++kept;
      ++it;
    } else {
      it = map_.erase(it);
    }
  }
}

Result<void> Store::CompactLocked() {
  std::vector<std::pair<Item*, std::uint64_t>> placed;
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
    PlaceLocked(placed);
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
  // every value is read from it at its new place. No transaction runs meanwhile (mu_ is held
  // exclusively), so none reads an old place in the new file.
  (void)file_->Close();
  file_ = std::move(*out);
  fileSize_ = baseSize_ = *size;
  dirty_ = false;
  broken_.reset();
  PlaceLocked(placed);
  if (auto r = fs_->SyncDir(DirOf(path_)); !r) {
    return Fail(Error::Wrap(r.error(), "kvstore: failed to compact {}", path_));
  }
  return {};
}

Result<void> Store::Sweep() {
  std::unique_lock lock(mu_);
  if (auto r = CheckOpen(); !r) return r;
  return SweepLocked();
}

Result<void> Store::SweepLocked() {
  const TimePoint now = Now();
  std::vector<Map::iterator> expired;
  for (auto it = map_.begin(); it != map_.end(); ++it) {
    if (it->second.expires != kNoExpiry && it->second.expires <= now) expired.push_back(it);
  }
  if (!expired.empty() && !broken_) {
    // Logged as deletions too, so that a clock set back cannot bring the keys back after a reload.
    if (file_) {
      std::string records;
      for (auto it : expired) AppendDel(records, it->first);
      if (auto r = AppendLocked(records); !r) return r;
    }
    for (auto it : expired) map_.erase(it);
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
  RecordReader reader(bytes);
  Record rec;
  RecordReader::Status status;
  while ((status = reader.Next(rec)) == RecordReader::Status::kRecord) {
    switch (rec.kind) {
      case Record::Kind::kSet: {
        Item item{base + static_cast<std::uint64_t>(rec.value.data() - bytes.data()),
                  rec.value.size(), kNoExpiry};
        if (rec.expiry == Record::Expiry::kAbsolute) item.expires = FromUnixSeconds(rec.seconds);
        if (rec.expiry == Record::Expiry::kRelative) {
          item.expires = AddSaturating(ex_base, std::chrono::seconds(std::clamp<std::int64_t>(
                                                    rec.seconds, -(1LL << 33), 1LL << 33)));
        }
        if (item.expires != kNoExpiry && item.expires <= now) {
          if (auto it = map_.find(rec.key); it != map_.end()) map_.erase(it);
          break;
        }
        if (auto it = map_.find(rec.key); it != map_.end()) {
          it->second = item;
        } else {
          map_.emplace_hint(it, std::string(rec.key), item);
        }
        break;
      }
      case Record::Kind::kDel:
        if (auto it = map_.find(rec.key); it != map_.end()) map_.erase(it);
        break;
      case Record::Kind::kFlush:
        map_.clear();
        break;
    }
  }
  return Replay{status, reader.offset(), reader.problem()};
}

Store::LoadResult Store::Load(std::string_view bytes, TimePoint ex_base) {
  std::unique_lock lock(mu_);
  if (auto r = CheckOpen(); !r) return LoadResult{0, r.error()};
  if (!InMemory()) {
    return LoadResult{
        0, Error::Kind(ErrorKind::kWrongState, "kvstore: only a store without a file loads bytes")};
  }
  Replay replay = ReplayLocked(bytes, fileSize_, ex_base);
  // The applied records hold the values their items point at.
  memory_.append(bytes.substr(0, replay.offset));
  fileSize_ += replay.offset;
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
    std::shared_lock lock(mu_);
    if (auto r = CheckOpen(); !r) return r;
  }
  // Not under mu_: the sweep takes it.
  sweeper_.request_stop();
  if (sweeper_.joinable()) sweeper_.join();

  std::unique_lock lock(mu_);
  Result<void> result;
  if (file_) {
    result = file_->Sync();
    auto closed = file_->Close();
    if (result && !closed) result = closed;
    file_.reset();
  }
  closed_ = true;
  map_.clear();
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

std::optional<std::string_view> Tx::Get(std::string_view key) const {
  auto it = store_.map_.find(key);
  if (it == store_.map_.end() || !Live(it->second)) return std::nullopt;
  auto value = store_.ValueLocked(it->second, records_, reads_);
  if (!value) {
    // A value that cannot be read is no missing key: the transaction fails with it.
    if (!failed_) failed_ = value.error();
    return std::nullopt;
  }
  return *value;
}

Result<void> Tx::Set(std::string_view key, std::string_view value, base::Duration lifetime) {
  if (auto r = CheckWritable(); !r) return r;
  Store::Item item{0, value.size(), Store::kNoExpiry};
  if (lifetime > base::Duration::zero()) item.expires = AddSaturating(now_, lifetime);
  // The records follow the log's end once appended; until then Get reads the value from them.
  item.offset = store_.fileSize_ +
                AppendSet(records_, key, value, RecordedExpiry(item.expires, Store::kNoExpiry));
  auto& map = store_.map_;
  if (auto it = map.find(key); it != map.end()) {
    undo_.emplace_back(KeyUndo{it->first, it->second});
    it->second = item;
  } else {
    undo_.emplace_back(KeyUndo{std::string(key), std::nullopt});
    map.emplace_hint(it, std::string(key), item);
  }
  return {};
}

Result<void> Tx::Delete(std::string_view key) {
  if (auto r = CheckWritable(); !r) return r;
  auto& map = store_.map_;
  auto it = map.find(key);
  if (it == map.end() || !Live(it->second)) {
    return Fail(Error::Kind(ErrorKind::kNotFound, "kvstore: not found"));
  }
  AppendDel(records_, key);
  undo_.emplace_back(KeyUndo{it->first, it->second});
  map.erase(it);
  return {};
}

Result<void> Tx::DeleteAll() {
  if (auto r = CheckWritable(); !r) return r;
  AppendFlush(records_);
  undo_.emplace_back(std::move(store_.map_));
  store_.map_.clear();
  return {};
}

void Tx::Rollback() {
  auto& map = store_.map_;
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
    if (auto* k = std::get_if<KeyUndo>(&*it)) {
      if (k->before) {
        map.insert_or_assign(k->key, *k->before);
      } else if (auto m = map.find(k->key); m != map.end()) {
        map.erase(m);
      }
    } else {
      map = std::move(std::get<Store::Map>(*it));
    }
  }
  undo_.clear();
  records_.clear();
}

void Tx::AscendKeys(std::string_view pattern,
                    const std::function<bool(std::string_view)>& fn) const {
  const auto& map = store_.map_;
  const std::string_view prefix = LiteralPrefix(pattern);
  if (prefix.size() == pattern.size()) {
    if (auto it = map.find(pattern); it != map.end() && Live(it->second)) fn(it->first);
    return;
  }
  for (auto it = map.lower_bound(prefix); it != map.end() && it->first.starts_with(prefix); ++it) {
    if (Live(it->second) && MatchPattern(pattern, it->first) && !fn(it->first)) return;
  }
}

void Tx::AscendRange(std::string_view from, std::string_view to,
                     const std::function<bool(std::string_view)>& fn) const {
  if (!(from < to)) return;
  const auto& map = store_.map_;
  for (auto it = map.lower_bound(from); it != map.end() && std::string_view(it->first) < to; ++it) {
    if (Live(it->second) && !fn(it->first)) return;
  }
}

}  // namespace brackenfold::database
