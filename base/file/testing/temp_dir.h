#pragma once
// A directory of its own for one test, mode 0700, removed with everything in it when the
// TempDir goes.
//
//   TempDir dir;                            // or TempDir dir("lw-storage") to tell it apart
//   WriteAtomically(fs, dir.File("config.json"), ...);
//
// It lies in memory where there is such a place (/dev/shm): the thousands of fsyncs of the
// storage tests then cost nothing, and what the tests check does not depend on the disk. A
// directory that cannot be made throws std::runtime_error, which fails the test at once.
#include <string>
#include <string_view>

namespace base::file::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "lw-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace base::file::testing
