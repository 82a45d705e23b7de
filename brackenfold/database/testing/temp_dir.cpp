/*
 * Reads and writes whole files in binary mode, so tests compare the exact bytes on disk.
 */
#include "brackenfold/database/testing/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace brackenfold::database::testing {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // An empty file sets the failbit of out here, yet str() still returns an empty string, not
  // nullopt.
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace brackenfold::database::testing
