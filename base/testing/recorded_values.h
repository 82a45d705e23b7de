#pragma once
// The stored values behind a configuration double: one `Values` record held in memory, read by
// the double's getters and changed by its setters, each change recorded by the name the double
// gives it; the sets can be told to fail, once or until told otherwise, and then change nothing.
// A double holds one as a member and forwards its getters to Inspect and its setters to Change.
//
//   base::testing::RecordedValues<Values> values_;
//   bool GetEnabled() const {
//     return values_.Inspect([](const Values& v) { return v.enabled; });
//   }
//   Result<void> SetEnabled(const bool& v) {
//     return values_.Change("loadwarden.enabled", [&](Values& values) { values.enabled = v; });
//   }
//
// Thread-safe: every call takes one lock, so a set's failure, change and record are seen
// together. The lock is recursive: a double's special that reads or changes several values as
// one holds it (Hold) across its calls.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::testing {

template <typename Values>
class RecordedValues {
 public:
  // What `read` makes of what is held.
  template <typename F>
  auto Inspect(F&& read) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(read)(static_cast<const Values&>(values_));
  }
  // Changes what is held in place, without recording a set.
  template <typename F>
  void Update(F&& change) {
    std::lock_guard lock(mu_);
    std::forward<F>(change)(values_);
  }
  // Runs `change` on what is held and records `name`, or fails with the armed error and does
  // neither.
  template <typename F>
  Result<void> Change(std::string name, F&& change) {
    std::lock_guard lock(mu_);
    if (failures_) return Fail(*failures_);
    if (failure_) {
      auto e = std::move(*failure_);
      failure_.reset();
      return Fail(std::move(e));
    }
    std::forward<F>(change)(values_);
    sets_.push_back(std::move(name));
    return {};
  }
  // The sets that changed what is held, by name, in order.
  std::vector<std::string> Sets() const {
    std::lock_guard lock(mu_);
    return sets_;
  }
  // The next Change fails with `e` and changes nothing.
  void FailNextSet(Error e) {
    std::lock_guard lock(mu_);
    failure_ = std::move(e);
  }
  // Every Change fails with `e` from now on; nullopt lets them succeed again.
  void FailSets(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    failures_ = std::move(e);
  }
  // The lock, held until the returned guard goes: the calls made meanwhile are seen as one.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> Hold() const {
    return std::unique_lock(mu_);
  }

 private:
  mutable std::recursive_mutex mu_;
  Values values_;
  std::vector<std::string> sets_;
  std::optional<Error> failure_;   // the next Change's
  std::optional<Error> failures_;  // every Change's
};

}  // namespace base::testing
