/*
 * Sets the process umask for the length of a scope, and walks a directory tree to collect the
 * entries whose permission bits differ from the private modes.
 */
#include "base/file/testing/modes.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "base/file/file.h"

namespace base::file::testing {

ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
ScopedUmask::~ScopedUmask() { ::umask(old_); }

std::map<std::string, std::string> NotPrivate(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string path = it->path().string();
    const std::string name = std::filesystem::relative(it->path(), dir).string();
    struct stat st {};
    // lstat judges a symbolic link by its own mode, not its target's.
    if (::lstat(path.c_str(), &st) != 0) {
      out[name] = "gone";
      continue;
    }
    // The mask keeps setuid, setgid and sticky too, so a directory with mode 02700 is reported as
    // "2700".
    const unsigned bits = st.st_mode & 07777;
    if (bits == (S_ISDIR(st.st_mode) ? kPrivateDir : kPrivateFile)) continue;
    char text[8];
    std::snprintf(text, sizeof text, "%04o", bits);
    out[name] = text;
  }
  return out;
}

}  // namespace base::file::testing
