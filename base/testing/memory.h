#pragma once
// What this process holds, for the memory figures benchmarks print.
#include <malloc.h>

#include <fstream>
#include <string>

namespace base::testing {

// RssAnon of /proc/self/status in KiB, after what the allocator holds free went back.
inline long AnonymousKiB() {
  malloc_trim(0);
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  return -1;
}

// What the allocator has handed out and not had back, in KiB: beside RssAnon it tells what is held
// from what the heap's holes cost.
inline long HeapInUseKiB() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

}  // namespace base::testing
