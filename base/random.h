#pragma once
// Randomness: a seedable source for the guards' dice, and random version 4 UUIDs.
//
//   Random dice(42);            // fixed in tests
//   double r = dice.Float64();  // [0, 1)
//
// Random is thread-safe.
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

namespace base {

class Random {
 public:
  // Seeded from the operating system's random source.
  Random();
  explicit Random(std::uint64_t seed);
  // Uniform in [0, 1).
  double Float64();
  // Uniform in [0, n); 0 when n <= 0.
  std::int64_t Int63n(std::int64_t n);

 private:
  std::mutex mu_;
  std::mt19937_64 engine_;
};

// A random version 4 UUID in its 36-character lower-case form.
std::string NewUUID();

}  // namespace base
