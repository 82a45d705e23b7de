#pragma once
// The stored values behind a configuration double: one `Values` record held in memory, read a
// field at a time by the getters and changed a field at a time by the setters, each change
// recorded by the setter's name; a setter can be told to fail once, and then changes nothing.
// A double holds one as a member and forwards its getters and setters to Read and Write (or
// Inspect and Change, for what is more than one field).
//
//   base::testing::RecordedValues<Values> values_;
//   bool GetEnabled() const { return values_.Read(&Values::enabled); }
//   Result<void> SetEnabled(const bool& v) {
//     return values_.Write("SetEnabled", &Values::enabled, v);
//   }
//
// Thread-safe: every call takes one lock, so a setter's failure, change and record are seen
// together. An Update callback runs under that lock and must not call back in.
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
  // A copy of what is held.
  Values Get() const {
    std::lock_guard lock(mu_);
    return values_;
  }
  // Replaces what is held, without recording a set.
  void Put(Values v) {
    std::lock_guard lock(mu_);
    values_ = std::move(v);
  }
  // Changes what is held in place, without recording a set.
  template <typename F>
  void Update(F&& change) {
    std::lock_guard lock(mu_);
    std::forward<F>(change)(values_);
  }
  // The settings changed through Write, by setter name, in order.
  std::vector<std::string> Sets() const {
    std::lock_guard lock(mu_);
    return sets_;
  }
  // The next Write fails with `e` and changes nothing.
  void FailNextSet(Error e) {
    std::lock_guard lock(mu_);
    failure_ = std::move(e);
  }
  // Every Write fails with `e` from now on; nullopt lets them succeed again.
  void FailSets(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    failures_ = std::move(e);
  }

  template <typename T>
  T Read(T Values::*field) const {
    std::lock_guard lock(mu_);
    return values_.*field;
  }
  // What `read` makes of what is held, under the lock.
  template <typename F>
  auto Inspect(F&& read) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(read)(static_cast<const Values&>(values_));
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
  // Stores `v` in `field` and records `name`, or fails with the armed error and does neither.
  template <typename T, typename V>
  Result<void> Write(std::string name, T Values::*field, const V& v) {
    return Change(std::move(name), [&](Values& values) { values.*field = v; });
  }

 private:
  mutable std::mutex mu_;
  Values values_;
  std::vector<std::string> sets_;
  std::optional<Error> failure_;   // the next Write's
  std::optional<Error> failures_;  // every Write's
};

}  // namespace base::testing
