#pragma once
// The process's file work in one place: an owning descriptor, the file operations the key-value
// store, the JSON file storage and the log writer need, behind an interface so that tests can make
// the N-th write, fsync or rename fail (base/file/testing/faulty_file_system.h), and the
// crash-safe whole-file write built on them.
//
//   FileSystem& fs = PosixFileSystem();
//   if (auto r = WriteAtomically(fs, "work/config.json", json, kPrivateFile); !r) return r;
//   auto f = fs.OpenAppend("work/data.db", kPrivateFile);
//   if (auto r = (*f)->Append(record); !r) ...
//
// Every failure is a base::Error of kind kIO, or kNotFound for a path that does not exist. A File
// and an Fd belong to one caller at a time; PosixFileSystem() may be used from any thread.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::file {

// The modes of every file and directory the service creates: its owner's alone. The files hold
// passwords and the household's habits; the umask can only take bits away from these.
inline constexpr mode_t kPrivateFile = 0600;
inline constexpr mode_t kPrivateDir = 0700;

// Closes the descriptor it holds when destroyed. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { (void)Close(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; the error of close(2), which for a written file may be the first word of a write
  // that failed. Nothing to do when empty.
  Result<void> Close();

 private:
  int fd_ = -1;
};

class File {
 public:
  virtual ~File() = default;
  // Writes every byte at the end of the file, or fails; a failed call may leave a part written.
  virtual Result<void> Append(std::string_view bytes) = 0;
  // Makes what was written durable (the data and the size needed to read it back).
  virtual Result<void> Sync() = 0;
  // Append, then Sync, in one step where the system can: a failure may leave a part written, and
  // a write that failed to become durable fails too.
  virtual Result<void> AppendDurably(std::string_view bytes) {
    if (auto r = Append(bytes); !r) return r;
    return Sync();
  }
  // Cuts the file to `size` bytes; the next Append writes there.
  virtual Result<void> Truncate(std::uint64_t size) = 0;
  // Reads exactly `size` bytes from `offset` into `out`; a file that ends before them fails too.
  // Leaves the end of the file where Append writes alone, and may run on several threads at once.
  virtual Result<void> ReadAt(std::uint64_t offset, std::size_t size, char* out) = 0;
  // Closes the handle; later calls fail. Destroying an open File closes it too.
  virtual Result<void> Close() = 0;
};

struct FileInfo {
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  bool directory = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens a file for appending (and reading at an offset), creating it empty with `mode` (before
  // the umask) when missing.
  virtual Result<std::unique_ptr<File>> OpenAppend(const std::string& path, mode_t mode) = 0;
  // Creates a file, or empties an existing one and gives it `mode` too, and opens it for
  // appending: a file written afresh does not keep the looser mode of a leftover.
  virtual Result<std::unique_ptr<File>> Create(const std::string& path, mode_t mode) = 0;
  virtual Result<std::string> ReadAll(const std::string& path) = 0;
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // Replaces `to` atomically when it exists.
  virtual Result<void> Rename(const std::string& from, const std::string& to) = 0;
  virtual Result<void> Remove(const std::string& path) = 0;
  // Makes the directory's entries (creations, renames) durable.
  virtual Result<void> SyncDir(const std::string& dir) = 0;
  // Creates the directory and each missing parent with `mode` (before the umask); an existing
  // directory is fine and keeps its mode.
  virtual Result<void> MakeDirs(const std::string& dir, mode_t mode) = 0;
};

// The operating system's files.
FileSystem& PosixFileSystem();

// The directory part of a path ("." when it has none).
std::string DirOf(const std::string& path);

// The whole file.
Result<std::string> ReadWholeFile(const std::string& path);

// Replaces `path` whole or not at all: the bytes go to "<path>.tmp" (made afresh with `mode`, so
// an older leftover's mode does not carry over), which is synchronised, renamed into place and
// made durable by synchronising the directory. On failure the temporary file is removed and
// `path` is as it was.
Result<void> WriteAtomically(FileSystem& fs, const std::string& path, std::string_view bytes,
                             mode_t mode);

}  // namespace base::file
