#pragma once
// The operating system's environment, one for a whole test binary, for the tests whose waits
// are real pauses and that request no stop of the service:
//
//   auto bus = event::NewManager(base::testing::SystemEnvironment(), 10);
//
// A test that stops the service, or moves time, makes an environment of its own.
#include "base/environment.h"

namespace base::testing {

inline Environment& SystemEnvironment() {
  static const auto env = NewSystemEnvironment();
  return *env;
}

}  // namespace base::testing
