// Preloaded into the built service by loadwarden_bench, it slows the syncs of the service's data
// file as a shared disk's fdatasync does at times: each waits 1 ms first, and one in 20 (a fixed
// sequence) 620 ms. The service's own file-system layer cannot be reached from outside the
// process, so the stall is put where the syncs leave it: fdatasync, fsync and a write that carries
// its own sync. Other files' syncs are left alone.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <thread>

namespace {

using namespace std::chrono_literals;

bool IsDataFile(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = ::readlink(link, path, sizeof path);
  return n > 0 && std::string_view(path, static_cast<std::size_t>(n)).ends_with("/data.db");
}

std::atomic<std::uint64_t> g_syncs{0};

// The n-th sync stalls when a mix of n (splitmix64's) falls on one value of 20, so that the stalls
// come as a fixed, irregular sequence.
bool Stalls(std::uint64_t n) {
  std::uint64_t z = n + 0x9e3779b97f4a7c15;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return (z ^ (z >> 31)) % 20 == 0;
}

void Stall(int fd) {
  if (!IsDataFile(fd)) return;
  std::this_thread::sleep_for(Stalls(g_syncs++) ? 620ms : 1ms);
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fdatasync(int fd) {
  static const auto next = Next<int (*)(int)>("fdatasync");
  Stall(fd);
  return next(fd);
}

extern "C" int fsync(int fd) {
  static const auto next = Next<int (*)(int)>("fsync");
  Stall(fd);
  return next(fd);
}

extern "C" ssize_t pwritev2(int fd, const struct iovec* iov, int iovcnt, off_t offset, int flags) {
  static const auto next = Next<ssize_t (*)(int, const struct iovec*, int, off_t, int)>("pwritev2");
  if (flags & (RWF_DSYNC | RWF_SYNC)) Stall(fd);
  return next(fd, iov, iovcnt, offset, flags);
}

// The same call under the name that a caller built with 64-bit file offsets links to.
extern "C" ssize_t pwritev64v2(int fd, const struct iovec* iov, int iovcnt, off_t offset,
                               int flags) {
  static const auto next =
      Next<ssize_t (*)(int, const struct iovec*, int, off_t, int)>("pwritev64v2");
  if (flags & (RWF_DSYNC | RWF_SYNC)) Stall(fd);
  return next(fd, iov, iovcnt, offset, flags);
}
