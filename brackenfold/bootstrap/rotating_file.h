#pragma once
// A log file that rotates by size: when a write would take the file past its limit, the file is
// renamed to "<stem>-<UTC time of rotation>.<ext>" beside it (time as 2024-03-05T14-07-09.250)
// and a new one is begun; of the renamed files only the newest `backups` are kept. The time of
// rotation is read from `clock` (the environment's wall clock), which outlives the file.
//
//   auto file = std::make_shared<RotatingFile>("/var/log/loadwarden.log", env);   // 5 MiB, 2 old
//   file->Write("one line\n");
//
// The file is opened at the first write, appending to what is there. Directories are created as
// needed; the files and directories it creates are their owner's alone. Not thread-safe: the sink
// serialises writes.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/file/file.h"
#include "brackenfold/bootstrap/log_format.h"

namespace brackenfold::bootstrap {

class RotatingFile final : public LineWriter {
 public:
  static constexpr std::uint64_t kMaxBytes = 5 * 1024 * 1024;
  static constexpr int kBackups = 2;

  RotatingFile(std::string path, const base::Clock& clock, std::uint64_t max_bytes = kMaxBytes,
               int backups = kBackups);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // A single write larger than the limit still goes out whole, into a file of its own.
  base::Result<void> Write(std::string_view bytes) override;

  // The name a rotation at `t` gives the current file.
  std::string BackupName(std::chrono::system_clock::time_point t) const;

 private:
  base::Result<void> Open(std::uint64_t incoming);
  base::Result<void> Rotate();
  void RemoveOldBackups() const;

  const std::string path_;
  const std::uint64_t maxBytes_;
  const int backups_;
  const base::Clock& clock_;
  std::string dir_, stem_, ext_;  // the parts of the path, for backup names
  base::file::Fd fd_;
  std::uint64_t size_ = 0;
};

}  // namespace brackenfold::bootstrap
