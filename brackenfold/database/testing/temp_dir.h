#pragma once
// A directory of its own for one test, removed with everything in it when the test ends, and the
// two file helpers that tests of files need.
//
//   TempDir dir;
//   WriteFile(dir.File("data.db"), fixture);
//   EXPECT_EQ(ReadFile(dir.File("data.db.corrupted")), fixture);
#include <optional>
#include <string>
#include <string_view>

namespace brackenfold::database::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The file's bytes; nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view bytes);
bool Exists(const std::string& path);

}  // namespace brackenfold::database::testing
