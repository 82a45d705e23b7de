/*
 * Carries out the file operations with Linux system calls: one class works on paths and hands out
 * open files, another writes, syncs and reads through the descriptor it owns. Failed system calls
 * become errors made from errno, while reads and writes go on after a short transfer and start
 * again after an interrupting signal. The atomic replacement reaches files only through the
 * FileSystem it is given, so a test can make any of its steps fail.
 */
#include "base/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

namespace base::file {
namespace {

// An invalid descriptor stands for a closed file, and each operation tests for it first. The
// descriptor comes from the class below, opened with O_APPEND, so writes go to the end without any
// position being kept here; the path serves error texts only.
class PosixFile final : public File {
 public:
  PosixFile(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<void> Append(std::string_view bytes) override {
    if (!fd_.valid()) return Fail(Closed("write"));
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0) {
        // An interrupted write has taken no bytes, so repeating it duplicates nothing.
        if (errno == EINTR) continue;
        return Fail(ErrnoError("write", path_, errno));
      }
      // The kernel may take only a part: of 10 bytes with 4 taken, the other 6 go in the next
      // round.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Result<void> AppendDurably(std::string_view bytes) override {
    if (!fd_.valid()) return Fail(Closed("write"));
    // A write that carries its own data sync spares the second system call, and the second wait
    // in the kernel; a system or file system without it is told once and gets the two calls.
    static std::atomic<bool> unsupported{false};
    // The flag is shared by all files of the process. Relaxed order is enough, as it guards no
    // other data: a thread that still reads false merely asks the kernel once more.
    if (unsupported.load(std::memory_order_relaxed)) return File::AppendDurably(bytes);
    while (!bytes.empty()) {
      // iovec has no const form; a write only reads through the pointer.
      iovec part{const_cast<char*>(bytes.data()), bytes.size()};
      // Offset -1 means the file's own position, as with a plain write.
      ssize_t n = ::pwritev2(fd_.get(), &part, 1, -1, RWF_DSYNC);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) {
          unsupported.store(true, std::memory_order_relaxed);
          // Only the bytes not yet written are left in the view, and those taken in earlier rounds
          // were synced by their own writes, so nothing is written twice.
          return File::AppendDurably(bytes);
        }
        return Fail(ErrnoError("write", path_, errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Result<void> Sync() override {
    if (!fd_.valid()) return Fail(Closed("sync"));
    // The size is part of what fdatasync makes durable, which is all a replay needs.
    if (::fdatasync(fd_.get()) != 0) return Fail(ErrnoError("sync", path_, errno));
    return {};
  }

  Result<void> Truncate(std::uint64_t size) override {
    if (!fd_.valid()) return Fail(Closed("truncate"));
    // No position has to be moved back: in append mode the next write finds the new end by itself.
    if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
      return Fail(ErrnoError("truncate", path_, errno));
    }
    return {};
  }

  Result<void> ReadAt(std::uint64_t offset, std::size_t size, char* out) override {
    if (!fd_.valid()) return Fail(Closed("read"));
    while (size > 0) {
      // pread takes its offset as an argument and leaves the shared file position alone, so
      // parallel reads do not disturb each other.
      ssize_t n = ::pread(fd_.get(), out, size, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("read", path_, errno));
      }
      // Zero means the end of the file; without this test the loop would never finish. The offset
      // has advanced by then: 3 bytes wanted at 10 of a 12-byte file are reported as ending at
      // byte 12.
      if (n == 0) {
        return Fail(Error::Kind(ErrorKind::kIO, "read {}: unexpected end of file at byte {}", path_,
                                offset));
      }
      out += n;
      size -= static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  Result<void> Close() override {
    if (!fd_.valid()) return Fail(Closed("close"));
    // Released before the result is known, so the file counts as closed even when close fails, and
    // the destructor does not close the same number again.
    if (::close(fd_.Release()) != 0) return Fail(ErrnoError("close", path_, errno));
    return {};
  }

 private:
  Error Closed(std::string_view what) const {
    return Error::Kind(ErrorKind::kClosed, "{} {}: file already closed", what, path_);
  }

  Fd fd_;
  std::string path_;
};

// Holds no state, so one instance can serve all threads.
class Posix final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> OpenAppend(const std::string& path, mode_t mode) override {
    return Open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  }

  // The mode is set again on the open descriptor. Unlike the mode given to open, that one is not
  // narrowed by the umask, so a new file also ends up with exactly `mode`.
  Result<std::unique_ptr<File>> Create(const std::string& path, mode_t mode) override {
    Fd fd = OpenFd(path, O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (!fd.valid()) return Fail(ErrnoError("open", path, errno));
    // A leftover of an older run keeps its own mode through the truncation.
    if (::fchmod(fd.get(), mode) != 0) return Fail(ErrnoError("change the mode of", path, errno));
    return std::make_unique<PosixFile>(std::move(fd), path);
  }

  Result<std::string> ReadAll(const std::string& path) override {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Fail(ErrnoError("open", path, errno));
    std::string out;
    struct stat st {};
    // The size only saves reallocations, so a failed fstat is ignored. The loop below reads to the
    // real end, even if the file grows or reports size 0.
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
      out.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("read", path, errno));
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st {};
    // Follows symbolic links: the result describes the target.
    if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
    FileInfo info;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    info.directory = S_ISDIR(st.st_mode);
    return info;
  }

  Result<void> Rename(const std::string& from, const std::string& to) override {
    // A missing directory in `to` also gives ENOENT, so a not-found error here need not mean that
    // `from` is absent.
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(ErrnoError("rename", from, errno));
    return {};
  }

  Result<void> Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Fail(ErrnoError("remove", path, errno));
    return {};
  }

  Result<void> SyncDir(const std::string& dir) override {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return Fail(ErrnoError("open directory", dir, errno));
    if (::fsync(fd.get()) != 0) return Fail(ErrnoError("sync directory", dir, errno));
    return {};
  }

  Result<void> MakeDirs(const std::string& dir, mode_t mode) override {
    std::error_code ec;
    std::filesystem::path p(dir);
    // Create each missing level ourselves: create_directories would not apply our mode.
    std::filesystem::path partial;
    // For "/a/b" the loop visits "/", "/a" and "/a/b".
    for (const auto& part : p) {
      partial /= part;
      if (partial.empty() || std::filesystem::is_directory(partial, ec)) continue;
      // EEXIST is let through because another process may have made the directory since the test
      // above. It also lets a plain file of that name pass, which the check after the loop
      // refuses.
      if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
        return Fail(ErrnoError("create directory", partial.string(), errno));
      }
    }
    if (!std::filesystem::is_directory(p, ec)) {
      return Fail(Error::Kind(ErrorKind::kIO, "create directory {}: not a directory", dir));
    }
    return {};
  }

 private:
  // The files opened here are read back at offsets between appends: their access times would
  // be written with the next sync each time. Only the file's owner may leave them alone.
  static Fd OpenFd(const std::string& path, int flags, mode_t mode) {
    Fd fd(::open(path.c_str(), flags | O_NOATIME, mode));
    if (!fd.valid() && errno == EPERM) fd = Fd(::open(path.c_str(), flags, mode));
    return fd;
  }

  static Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t mode) {
    Fd fd = OpenFd(path, flags, mode);
    if (!fd.valid()) return Fail(ErrnoError("open", path, errno));
    return std::make_unique<PosixFile>(std::move(fd), path);
  }
};

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test, moving an Fd onto itself would close the descriptor it should keep.
  if (this != &other) {
    (void)Close();
    fd_ = other.Release();
  }
  return *this;
}

Result<void> Fd::Close() {
  if (fd_ < 0) return {};
  // Emptied first, so a later Close or the destructor finds nothing to do.
  const int fd = Release();
  // The descriptor is gone whatever close says; retrying could close another thread's file.
  if (::close(fd) != 0) return Fail(ErrnoError("close", std::to_string(fd), errno));
  return {};
}

FileSystem& PosixFileSystem() {
  // Built on the first call; the language runs this once even if several threads arrive together.
  static Posix fs;
  return fs;
}

std::string DirOf(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  // "file" has an empty parent, which could not be opened as a directory, hence ".".
  return parent.empty() ? std::string(".") : parent.string();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  return PosixFileSystem().ReadAll(path);
}

Result<void> WriteAtomically(FileSystem& fs, const std::string& path, std::string_view bytes,
                             mode_t mode) {
  // Beside the target, so the rename stays within one directory. The name is fixed, so two writes
  // of the same path must not overlap.
  const std::string tmp = path + ".tmp";
  // Removal is a best effort: its own error is dropped so that the caller sees the first one.
  auto fail = [&](const Error& e) {
    (void)fs.Remove(tmp);
    return Fail(e);
  };
  // A leftover of an earlier attempt would keep its own mode through the truncation.
  if (auto r = fs.Remove(tmp); !r && !IsNotFound(r.error())) return Fail(r.error());
  auto out = fs.Create(tmp, mode);
  if (!out) return fail(out.error());
  auto written = (*out)->Append(bytes);
  // The data must be durable before the rename, or a crash could leave the final name on
  // incomplete content. Close runs even after a failed write, and the write's error is reported
  // first.
  if (written) written = (*out)->Sync();
  auto closed = (*out)->Close();
  if (!written) return fail(written.error());
  if (!closed) return fail(closed.error());
  if (auto r = fs.Rename(tmp, path); !r) return fail(r.error());
  // A failure here undoes nothing: the new content is already in place, and only its survival of a
  // crash is uncertain.
  return fs.SyncDir(DirOf(path));
}

}  // namespace base::file
