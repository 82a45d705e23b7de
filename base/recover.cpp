/*
 * Runs a function behind a last-resort guard and hands whatever it throws to a callback as text
 * plus a stack trace.
 */
#include "base/recover.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace base {
namespace {

std::string StackText() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  // backtrace_symbols returns one malloc'd block, so only the array is freed, not its strings.
  std::unique_ptr<char*, decltype(&std::free)> names(backtrace_symbols(frames, n), &std::free);
  if (!names) return {};
  std::string out;
  // Frame 0 is this function; the rest lead from the guard back to the thread's start.
  for (int i = 1; i < n; ++i) {
    out += names.get()[i];
    out += '\n';
  }
  return out;
}

std::string TypeName(const std::type_info* type) {
  if (type == nullptr) return "unknown type";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

// Call only while an exception is being handled: a bare throw with none active terminates the
// process.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return fmt::format("exception of type {}", TypeName(abi::__cxa_current_exception_type()));
  }
}

}  // namespace

void Recover(const std::function<void()>& fn,
             const std::function<void(const Crash&)>& on_crash) noexcept {
  try {
    fn();
  } catch (...) {
    // Building the Crash or running the callback may throw too, and an exception leaving this
    // noexcept function would end the process.
    try {
      on_crash(Crash{CurrentExceptionText(), StackText()});
    } catch (...) {
    }
  }
}

}  // namespace base
