#pragma once
// The crash guard of the framework's worker threads: a task run, an event handler, anything that
// must not take its thread down with it.
//
//   Recover([&] { handler(); }, [](const Crash& c) {
//     log::Error(fmt::format("task manager: panic occurred while running a task: {}", c.what),
//                {{"stack", c.stack}});
//   });
//
// Only exceptions can be caught; whatever the guarded code throws stops there. Thread-safe.
#include <functional>
#include <string>

namespace base {

struct Crash {
  std::string what;   // the exception's own text, or a description of a non-standard one
  std::string stack;  // best effort: the frames of the catching thread, one per line
};

// Runs `fn`; when it throws, hands the crash to `on_crash`. An exception from `on_crash` itself
// is swallowed: the guard never throws.
void Recover(const std::function<void()>& fn,
             const std::function<void(const Crash&)>& on_crash) noexcept;

}  // namespace base
