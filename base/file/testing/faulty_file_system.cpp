/*
 * Puts a counting layer between callers and a real FileSystem, and makes chosen calls fail. Hit
 * counts a call under its own op and under kAny, then tells the wrapper whether an armed failure
 * matches; if so, the wrapper returns an injected error, in some cases after doing part of the
 * real work. Files from OpenAppend and Create are wrapped too and share the counters and sync hook
 * through a reference, so the FaultyFileSystem must outlive them.
 */
#include "base/file/testing/faulty_file_system.h"

namespace base::file::testing {
namespace {

Error Injected(std::string_view what) {
  return Error::Kind(ErrorKind::kIO, "{}: injected failure", what);
}

class FaultyFile final : public File {
 public:
  FaultyFile(std::unique_ptr<File> file, FaultyFileSystem& fs) : file_(std::move(file)), fs_(fs) {}

  Result<void> Append(std::string_view bytes) override {
    if (fs_.Hit(FaultyFileSystem::Op::kWrite)) return FullDisk(bytes);
    return file_->Append(bytes);
  }
  // Counted, failed and held as the write and the sync it stands for.
  Result<void> AppendDurably(std::string_view bytes) override {
    // One call here adds two to the kAny count, so FailAt(kAny, 2) on fresh counters fails the
    // sync half of a first AppendDurably.
    if (fs_.Hit(FaultyFileSystem::Op::kWrite)) return FullDisk(bytes);
    fs_.RunBeforeSync();
    // A failed sync still appends the bytes, without durability: the caller gets an error although
    // the file may already hold the data.
    if (fs_.Hit(FaultyFileSystem::Op::kSync)) {
      (void)file_->Append(bytes);
      return Fail(Injected("sync"));
    }
    return file_->AppendDurably(bytes);
  }
  Result<void> Sync() override {
    fs_.RunBeforeSync();
    if (fs_.Hit(FaultyFileSystem::Op::kSync)) return Fail(Injected("sync"));
    return file_->Sync();
  }
  Result<void> Truncate(std::uint64_t size) override {
    if (fs_.Hit(FaultyFileSystem::Op::kTruncate)) return Fail(Injected("truncate"));
    return file_->Truncate(size);
  }
  Result<void> ReadAt(std::uint64_t offset, std::size_t size, char* out) override {
    if (fs_.Hit(FaultyFileSystem::Op::kRead)) return Fail(Injected("read"));
    return file_->ReadAt(offset, size, out);
  }
  Result<void> Close() override {
    // The real file is closed even when the call is made to fail, so the injected error does not
    // keep it open.
    if (fs_.Hit(FaultyFileSystem::Op::kClose)) {
      (void)file_->Close();
      return Fail(Injected("close"));
    }
    return file_->Close();
  }

 private:
  // A full disk takes half of the bytes.
  Result<void> FullDisk(std::string_view bytes) {
    (void)file_->Append(bytes.substr(0, bytes.size() / 2));
    // The half is rounded down: of 5 bytes 2 are written, of 1 byte none.
    return Fail(Error::Kind(ErrorKind::kIO, "write: no space left on device (injected)"));
  }

  std::unique_ptr<File> file_;
  FaultyFileSystem& fs_;
};

}  // namespace

void FaultyFileSystem::FailAt(Op op, int n) {
  base::MutexLock lock(mu_);
  // Stored as an absolute count: after 3 writes, FailAt(kWrite, 1) stores 4. Hit counts before it
  // compares, so an n of 0 would never match.
  armed_.push_back(Armed{op, counts_[static_cast<int>(op)] + n});
}

void FaultyFileSystem::BeforeSync(std::function<void()> hook) {
  base::MutexLock lock(mu_);
  beforeSync_ = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
}

void FaultyFileSystem::RunBeforeSync() {
  std::shared_ptr<const std::function<void()>> hook;
  {
    base::MutexLock lock(mu_);
    // The copy keeps the hook alive if BeforeSync replaces it meanwhile. Running it under mu_
    // would block every Hit and Count while the hook waits.
    hook = beforeSync_;
  }
  if (hook) (*hook)();
}

HeldSync::HeldSync(FaultyFileSystem& fs) : fs_(fs) {
  fs_.BeforeSync([this] {
    // The exchange gives true to one caller, so later or concurrent syncs pass. held_ must drop
    // before the wait on disk_, or WaitHeld would not return until Release.
    if (!first_.exchange(false)) return;
    held_.count_down();
    disk_.wait();
  });
}

HeldSync::~HeldSync() {
  Release();
  fs_.BeforeSync({});
}

void FaultyFileSystem::Clear() {
  base::MutexLock lock(mu_);
  // Both go together, because armed entries hold absolute counts that mean nothing once the
  // counters restart.
  counts_ = {};
  armed_.clear();
}

int FaultyFileSystem::Count(Op op) const {
  base::MutexLock lock(mu_);
  return counts_[static_cast<int>(op)];
}

bool FaultyFileSystem::Hit(Op op) {
  base::MutexLock lock(mu_);
  const int own = ++counts_[static_cast<int>(op)];
  const int any = ++counts_[static_cast<int>(Op::kAny)];
  for (auto it = armed_.begin(); it != armed_.end(); ++it) {
    if ((it->op == op && it->at == own) || (it->op == Op::kAny && it->at == any)) {
      // One call uses up one entry, the earliest armed that matches; another entry due at the same
      // call stays in the list, but its count has passed.
      armed_.erase(it);
      return true;
    }
  }
  return false;
}

Result<std::unique_ptr<File>> FaultyFileSystem::OpenAppend(const std::string& path, mode_t mode) {
  if (Hit(Op::kOpen)) return Fail(Injected("open " + path));
  auto f = base_.OpenAppend(path, mode);
  if (!f) return f;
  return std::make_unique<FaultyFile>(std::move(*f), *this);
}

Result<std::unique_ptr<File>> FaultyFileSystem::Create(const std::string& path, mode_t mode) {
  if (Hit(Op::kOpen)) return Fail(Injected("create " + path));
  auto f = base_.Create(path, mode);
  if (!f) return f;
  return std::make_unique<FaultyFile>(std::move(*f), *this);
}

Result<std::string> FaultyFileSystem::ReadAll(const std::string& path) {
  if (Hit(Op::kRead)) return Fail(Injected("read " + path));
  return base_.ReadAll(path);
}

Result<FileInfo> FaultyFileSystem::Stat(const std::string& path) { return base_.Stat(path); }

Result<void> FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  if (Hit(Op::kRename)) return Fail(Injected("rename " + from));
  return base_.Rename(from, to);
}

Result<void> FaultyFileSystem::Remove(const std::string& path) {
  if (Hit(Op::kRemove)) return Fail(Injected("remove " + path));
  return base_.Remove(path);
}

Result<void> FaultyFileSystem::SyncDir(const std::string& dir) {
  if (Hit(Op::kSyncDir)) return Fail(Injected("sync directory " + dir));
  return base_.SyncDir(dir);
}

Result<void> FaultyFileSystem::MakeDirs(const std::string& dir, mode_t mode) {
  return base_.MakeDirs(dir, mode);
}

}  // namespace base::file::testing
