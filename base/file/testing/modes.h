#pragma once
// The two things a test of created files' modes needs: a known umask for its duration, and the
// entries under a directory that are not their owner's alone.
//
//   ScopedUmask umask(022);                  // what most systems start a service with
//   ... the code under test creates its files in `dir` ...
//   EXPECT_THAT(NotPrivate(dir), IsEmpty());
//
// The umask belongs to the whole process: a test that sets it runs no thread that creates files
// of its own meanwhile.
#include <sys/types.h>

#include <map>
#include <string>

namespace base::file::testing {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Every file under `dir` (at any depth) whose permission bits are not 0600 and every directory
// whose bits are not 0700, by path relative to `dir`, with its bits in octal ("0644"); `dir`
// itself is not looked at.
std::map<std::string, std::string> NotPrivate(const std::string& dir);

}  // namespace base::file::testing
