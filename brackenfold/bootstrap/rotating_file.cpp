/*
 * Keeps one append descriptor open on the log file and counts the bytes in it, so a rotation is
 * decided without asking the file system at each write. The first Write goes through Open, which
 * takes the starting size from the existing file; later ones compare the running size with the
 * limit and call Rotate first when the new bytes would not fit. Rotate renames, begins an empty
 * file and then prunes. A failed open leaves no valid descriptor, so the next Write starts at Open
 * again.
 */
#include "brackenfold/bootstrap/rotating_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/file/file.h"
#include "base/time.h"

namespace brackenfold::bootstrap {
namespace {

namespace fs = std::filesystem;

// Must equal the length of the time part BackupName writes, since RemoveOldBackups cuts names by
// it: 10 for the date, 1 for the T, 12 for the time.
constexpr std::size_t kStampLength = 23;  // 2024-03-05T14-07-09.250

base::Error IOError(std::string_view what, const std::string& path, int err) {
  return base::Error::Kind(base::ErrorKind::kIO, "log file: failed to {} {}: {}", what, path,
                           std::strerror(err));
}

// Whether `s` has the shape of a rotation stamp; only such files are ours to remove.
bool IsStamp(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

RotatingFile::RotatingFile(std::string path, const base::Clock& clock, std::uint64_t max_bytes,
                           int backups)
    : path_(std::move(path)), maxBytes_(max_bytes), backups_(backups), clock_(clock) {
  // The extension keeps its dot: "/var/log/app.log" gives the stem "app" and the extension ".log",
  // so BackupName adds none.
  const fs::path p(path_);
  dir_ = base::file::DirOf(path_);
  stem_ = p.stem().string();
  ext_ = p.extension().string();
}

RotatingFile::~RotatingFile() = default;

std::string RotatingFile::BackupName(std::chrono::system_clock::time_point tp) const {
  const base::Time t = base::Time::FromSys(tp, base::Zone::UTC());
  return fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", stem_, t.Year(), t.Month(),
                     t.Day(), t.Hour(), t.Minute(), t.Second(), t.Nanosecond() / 1'000'000, ext_);
}

base::Result<void> RotatingFile::Open(std::uint64_t incoming) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    // An empty file is never rotated, which would only leave an empty backup. With a limit of 100,
    // a file of 60 takes 40 more bytes but rotates for 41.
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) + incoming > maxBytes_) {
      return Rotate();
    }
    fd_ = base::file::Fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd_.valid()) return base::Fail(IOError("open", path_, errno));
    size_ = static_cast<std::uint64_t>(st.st_size);
    return {};
  }
  // A directory that cannot be made shows in the open's own error.
  (void)base::file::PosixFileSystem().MakeDirs(dir_, base::file::kPrivateDir);
  fd_ = base::file::Fd(
      ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, base::file::kPrivateFile));
  if (!fd_.valid()) return base::Fail(IOError("open", path_, errno));
  size_ = 0;
  return {};
}

base::Result<void> RotatingFile::Rotate() {
  (void)fd_.Close();
  const std::string backup = dir_ + "/" + BackupName(clock_.Now().Sys());
  // ENOENT means somebody has already moved or deleted the log; there is nothing to keep, so a new
  // file is begun all the same.
  if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(IOError("rotate", path_, errno));
  }
  fd_ = base::file::Fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC,
                              base::file::kPrivateFile));
  if (!fd_.valid()) return base::Fail(IOError("open", path_, errno));
  size_ = 0;
  RemoveOldBackups();
  return {};
}

void RotatingFile::RemoveOldBackups() const {
  const std::string prefix = stem_ + "-";
  std::vector<std::string> stamps;
  std::error_code ec;
  // increment(ec), not ++: a directory that fails mid-listing must not throw out of a log write.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The exact length comes first, so the prefix and extension cannot overlap and the cut below
    // stays in range: for "app.log" it is 4 + 23 + 4 = 31.
    if (name.size() != prefix.size() + kStampLength + ext_.size() || !name.starts_with(prefix) ||
        !name.ends_with(ext_)) {
      continue;
    }
    const std::string_view stamp = std::string_view(name).substr(prefix.size(), kStampLength);
    if (IsStamp(stamp)) stamps.emplace_back(stamp);
  }
  if (stamps.size() <= static_cast<std::size_t>(backups_)) return;
  // The stamp's fixed layout sorts by time.
  std::sort(stamps.begin(), stamps.end(), std::greater<>());
  // Newest first, so everything from index `backups_` on is surplus. A file that cannot be removed
  // is passed over and found again at the next rotation.
  for (std::size_t i = static_cast<std::size_t>(backups_); i < stamps.size(); ++i) {
    fs::remove(fs::path(dir_) / (prefix + stamps[i] + ext_), ec);
  }
}

base::Result<void> RotatingFile::Write(std::string_view bytes) {
  if (!fd_.valid()) {
    if (auto r = Open(bytes.size()); !r) return r;
  } else if (size_ > 0 && size_ + bytes.size() > maxBytes_) {
    if (auto r = Rotate(); !r) return r;
  }
  // write may take only part of the bytes or be interrupted by a signal; the loop carries on with
  // the rest, and the size counts what really went out.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(IOError("write", path_, errno));
    }
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace brackenfold::bootstrap
