#pragma once
// A FileSystem over the real one that fails a chosen call: the N-th write, sync, rename, ... from
// the moment it is armed. It counts every call, so a test can run an operation once cleanly, read
// how many calls it made, and then fail each of them in turn.
//
//   FaultyFileSystem fs;
//   auto db = NewDatabase(dir, env, {WithFileSystem(fs)});
//   fs.FailAt(FaultyFileSystem::Op::kWrite, 1);   // the next write hits a full disk
//   EXPECT_FALSE((*db)->Set("b", "k", 1));
//
// A failing write first writes half of its bytes, as a full disk does. A slow disk is a hook that
// each file sync runs first (a sleep, a latch):
//
//   fs.BeforeSync([&] { unblocked.wait(); });     // every sync waits for the test
//
// A disk that stalls once is a HeldSync: the first sync from its making waits until Release or
// its end, and WaitHeld returns once that sync has begun.
//
//   HeldSync held(fs);
//   std::jthread saver([&] { (*db)->Set("b", "k", 1); });
//   held.WaitHeld();   // the Set is in its sync now
//   held.Release();
//
// Thread-safe.
#include <array>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <vector>

#include "base/file/file.h"
#include "base/mutex.h"

namespace base::file::testing {

class FaultyFileSystem final : public FileSystem {
 public:
  enum class Op {
    kRead,
    kWrite,
    kSync,
    kTruncate,
    kClose,
    kOpen,
    kRename,
    kRemove,
    kSyncDir,
    kAny
  };

  explicit FaultyFileSystem(FileSystem& base = PosixFileSystem()) : base_(base) {}

  // Makes the n-th call of `op` from now (1-based; kAny counts every kind) fail, once. Several
  // failures may be armed at a time.
  void FailAt(Op op, int n);
  // Disarms everything and starts counting afresh.
  void Clear();
  // Runs `hook` (none when empty) at the start of every file sync from now on, before an armed
  // failure; Clear leaves it.
  void BeforeSync(std::function<void()> hook);
  // Calls of `op` since construction or the last Clear; Stat and MakeDirs are not counted.
  int Count(Op op) const;

  Result<std::unique_ptr<File>> OpenAppend(const std::string& path, mode_t mode) override;
  Result<std::unique_ptr<File>> Create(const std::string& path, mode_t mode) override;
  Result<std::string> ReadAll(const std::string& path) override;
  Result<FileInfo> Stat(const std::string& path) override;
  Result<void> Rename(const std::string& from, const std::string& to) override;
  Result<void> Remove(const std::string& path) override;
  Result<void> SyncDir(const std::string& dir) override;
  Result<void> MakeDirs(const std::string& dir, mode_t mode) override;

  // True when this call of `op` is the one to fail; counts it either way.
  bool Hit(Op op);
  // Runs the sync hook, outside the lock.
  void RunBeforeSync();

 private:
  FileSystem& base_;
  mutable base::Mutex mu_;
  std::array<int, static_cast<int>(Op::kAny) + 1> counts_ LW_GUARDED_BY(mu_){};
  struct Armed {
    Op op;
    int at;  // the count of `op` that fails
  };
  std::vector<Armed> armed_ LW_GUARDED_BY(mu_);
  std::shared_ptr<const std::function<void()>> beforeSync_ LW_GUARDED_BY(mu_);
};

// Holds the first file sync of `fs` from its making on; its end releases the sync and removes the
// hook, so that whatever ends a test the disk moves on.
class HeldSync {
 public:
  explicit HeldSync(FaultyFileSystem& fs);
  ~HeldSync();
  HeldSync(const HeldSync&) = delete;
  HeldSync& operator=(const HeldSync&) = delete;

  // Returns once the held sync has begun.
  void WaitHeld() { held_.wait(); }
  // Lets the held sync go on; later calls do nothing.
  void Release() {
    if (!released_.exchange(true)) disk_.count_down();
  }

 private:
  FaultyFileSystem& fs_;
  std::latch held_{1}, disk_{1};
  std::atomic<bool> first_{true}, released_{false};
};

}  // namespace base::file::testing
