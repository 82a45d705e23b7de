/*
 * Creates a uniquely named directory, in /dev/shm when that is a writable directory and otherwise
 * in the system's temporary directory, and deletes it on destruction.
 */
#include "base/file/testing/temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace base::file::testing {

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base =
      std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
          ? std::filesystem::path("/dev/shm")
          : std::filesystem::temp_directory_path();
  // mkdtemp makes the directory 0700 whatever the umask.
  std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  // mkdtemp has replaced the X's in tmpl itself, so it now holds the real path.
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With ec a failed removal is ignored instead of thrown from the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace base::file::testing
