#pragma once
// The test directory (base/file/testing/temp_dir.h), and the file helpers that tests of files
// need.
//
//   TempDir dir;
//   WriteFile(dir.File("data.db"), fixture);
//   EXPECT_EQ(ReadFile(dir.File("data.db.corrupted")), fixture);
#include <optional>
#include <string>
#include <string_view>

#include "base/file/testing/temp_dir.h"

namespace brackenfold::database::testing {

using base::file::testing::TempDir;

// The file's bytes; nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view bytes);
bool Exists(const std::string& path);

}  // namespace brackenfold::database::testing
