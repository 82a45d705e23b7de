#pragma once
// The few file operations the key-value store needs, behind an interface so that tests can make
// the N-th write, fsync or rename fail (see brackenfold/database/testing/faulty_file_system.h).
//
//   FileSystem& fs = PosixFileSystem();
//   auto f = fs.OpenAppend("work/data.db");
//   if (!f) return f.error();
//   if (auto r = (*f)->Append(record); !r) ...
//   if (auto r = (*f)->Sync(); !r) ...
//
// Every failure is a base::Error of kind kIO, or kNotFound for a path that does not exist. A File
// belongs to one caller at a time; PosixFileSystem() may be used from any thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brackenfold::database {

class File {
 public:
  virtual ~File() = default;
  // Writes every byte at the end of the file, or fails; a failed call may leave a part written.
  virtual base::Result<void> Append(std::string_view bytes) = 0;
  // Makes what was written durable (the data and the size needed to read it back).
  virtual base::Result<void> Sync() = 0;
  // Cuts the file to `size` bytes; the next Append writes there.
  virtual base::Result<void> Truncate(std::uint64_t size) = 0;
  // Closes the handle; later calls fail. Destroying an open File closes it too.
  virtual base::Result<void> Close() = 0;
};

struct FileInfo {
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  bool directory = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens a file for appending, creating it empty (mode 0664 before the umask) when missing.
  virtual base::Result<std::unique_ptr<File>> OpenAppend(const std::string& path) = 0;
  // Creates a file, or empties an existing one, and opens it for appending.
  virtual base::Result<std::unique_ptr<File>> Create(const std::string& path) = 0;
  virtual base::Result<std::string> ReadAll(const std::string& path) = 0;
  virtual base::Result<FileInfo> Stat(const std::string& path) = 0;
  // Replaces `to` atomically when it exists.
  virtual base::Result<void> Rename(const std::string& from, const std::string& to) = 0;
  virtual base::Result<void> Remove(const std::string& path) = 0;
  // Makes the directory's entries (creations, renames) durable.
  virtual base::Result<void> SyncDir(const std::string& dir) = 0;
  // Creates the directory and its parents with mode 0774; an existing directory is fine.
  virtual base::Result<void> MakeDirs(const std::string& dir) = 0;
};

// The operating system's files.
FileSystem& PosixFileSystem();

// The directory part of a path ("." when it has none).
std::string DirOf(const std::string& path);

}  // namespace brackenfold::database
