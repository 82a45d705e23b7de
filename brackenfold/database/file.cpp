/*
 * Carries out the store's file operations with POSIX system calls and turns their failures into
 * base::Error values that name the path. The file system object opens a descriptor and passes it
 * to a handle, which owns it until closed or destroyed. Both ways of opening use O_APPEND, so
 * writes land at the current end of the file even after a truncation. Written bytes are durable
 * only after Sync, and a created or renamed entry needs SyncDir on its directory as well.
 */
#include "brackenfold/database/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace brackenfold::database {
namespace {

using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Result;

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Drops the result, so a caller that must know whether closing failed has to call Close itself
  // first.
  ~PosixFile() override { (void)Close(); }

  Result<void> Append(std::string_view bytes) override {
    if (fd_ < 0) return Fail(Closed("write"));
    // write may take fewer bytes than asked: if it takes 4 of 10, the loop goes round again with
    // the remaining 6. An error after that leaves those 4 in the file.
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(base::ErrnoError("write", path_, errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Result<void> Sync() override {
    if (fd_ < 0) return Fail(Closed("sync"));
    // The size is part of what fdatasync makes durable, which is all a replay needs.
    if (::fdatasync(fd_) != 0) return Fail(base::ErrnoError("sync", path_, errno));
    return {};
  }

  Result<void> Truncate(std::uint64_t size) override {
    if (fd_ < 0) return Fail(Closed("truncate"));
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      return Fail(base::ErrnoError("truncate", path_, errno));
    }
    return {};
  }

  Result<void> Close() override {
    if (fd_ < 0) return Fail(Closed("close"));
    int fd = fd_;
    // Cleared before the call so that a failed close is never repeated: the number may by then
    // belong to a file another thread opened.
    fd_ = -1;
    if (::close(fd) != 0) return Fail(base::ErrnoError("close", path_, errno));
    return {};
  }

 private:
  Error Closed(std::string_view what) const {
    return Error::Kind(ErrorKind::kClosed, "{} {}: file already closed", what, path_);
  }

  // -1 once closed; every operation checks this before it uses the descriptor.
  int fd_;
  std::string path_;
};

class Posix final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> OpenAppend(const std::string& path) override {
    return Open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC);
  }

  Result<std::unique_ptr<File>> Create(const std::string& path) override {
    return Open(path, O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC);
  }

  Result<std::string> ReadAll(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(base::ErrnoError("open", path, errno));
    std::string out;
    struct stat st {};
    // The size only saves reallocations. The loop reads on to end of file, so a wrong or failed
    // size does not cut the result short.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return Fail(base::ErrnoError("read", path, err));
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }

  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail(base::ErrnoError("stat", path, errno));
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
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(base::ErrnoError("rename", from, errno));
    return {};
  }

  Result<void> Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Fail(base::ErrnoError("remove", path, errno));
    return {};
  }

  Result<void> SyncDir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(base::ErrnoError("open directory", dir, errno));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return Fail(base::ErrnoError("sync directory", dir, err));
    return {};
  }

  Result<void> MakeDirs(const std::string& dir) override {
    std::error_code ec;
    std::filesystem::path p(dir);
    // Create each missing level ourselves: create_directories would not apply our mode.
    std::filesystem::path partial;
    for (const auto& part : p) {
      partial /= part;
      // For "work/a" this tests "work", then "work/a", creating only what is missing.
      if (partial.empty() || std::filesystem::is_directory(partial, ec)) continue;
      // EEXIST is let through because another process may have created the level since the test
      // above.
      if (::mkdir(partial.c_str(), 0774) != 0 && errno != EEXIST) {
        return Fail(base::ErrnoError("create directory", partial.string(), errno));
      }
    }
    // Catches a last level that exists but is a plain file, which the EEXIST exception lets pass.
    if (!std::filesystem::is_directory(p, ec)) {
      return Fail(Error::Kind(ErrorKind::kIO, "create directory {}: not a directory", dir));
    }
    return {};
  }

 private:
  static Result<std::unique_ptr<File>> Open(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags, 0664);
    if (fd < 0) return Fail(base::ErrnoError("open", path, errno));
    return std::make_unique<PosixFile>(fd, path);
  }
};

}  // namespace

FileSystem& PosixFileSystem() {
  static Posix fs;
  return fs;
}

std::string DirOf(const std::string& path) {
  // "work/data.db" gives "work"; a bare "data.db" gives ".", which can be opened as a directory
  // where an empty string cannot.
  auto parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace brackenfold::database
