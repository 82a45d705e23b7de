/*
 * Draws numbers from one mutex-guarded engine and makes UUIDs with libuuid.
 */
#include "base/random.h"

#include <uuid/uuid.h>

namespace base {

Random::Random() : engine_(std::random_device{}()) {}
Random::Random(std::uint64_t seed) : engine_(seed) {}

double Random::Float64() {
  std::lock_guard lock(mu_);
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine_);
}

std::int64_t Random::Int63n(std::int64_t n) {
  // The distribution needs its upper bound n - 1 to be at least 0.
  if (n <= 0) return 0;
  std::lock_guard lock(mu_);
  return std::uniform_int_distribution<std::int64_t>(0, n - 1)(engine_);
}

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the terminating null.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace base
