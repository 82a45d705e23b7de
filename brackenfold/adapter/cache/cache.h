#pragma once
// What each report last published, and when, so a reporter sends a report only when it is due.
//
//   std::lock_guard lock(mu_);   // ask and record as one step
//   if (cache_.ReportRequired(strategy_, "evt.schedule.effective_schedule_report", "", report)) {
//     if (auto r = Publish(report); !r) return r;   // a failed publication is not recorded
//     cache_.Reported("evt.schedule.effective_schedule_report", "", report);
//   }
//
// Entries are keyed by a key (the report's message type) and a subkey (the empty text for the
// service's reporters). Values compare by their operator== (records field by field, lists element
// by element), never by identity; a value of another type than the one recorded counts as changed.
// Report times come from the clock the cache is given (the environment's wall clock in the
// service), which must outlive it.
//
// Every operation is safe from any thread; ReportRequired and Reported are two separate steps,
// so a reporter that must not send twice holds a lock of its own around them.
#include <chrono>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeinfo>

#include "base/clock.h"
#include "base/time.h"

namespace brackenfold::adapter::cache {

using TimePoint = std::chrono::system_clock::time_point;

// Whether to report now, given whether the value changed and when it was last reported.
using ReportingStrategy = std::function<bool(bool changed, TimePoint last_reported)>;

// Exactly when the value changed.
ReportingStrategy ReportOnChangeOnly();
// When the value changed, or when strictly more than `interval` passed since the last report by
// `clock`, which must outlive the strategy.
ReportingStrategy ReportAtLeastEvery(base::Duration interval, const base::Clock& clock);

class ReportingCache {
 public:
  explicit ReportingCache(const base::Clock& clock) : clock_(clock) {}

  // True when nothing was reported under the keys yet, or the value differs from that report's.
  template <std::equality_comparable T>
  bool HasChanged(std::string_view key, std::string_view subkey, const T& value) const {
    auto last = Last(key, subkey, SameAs(value));
    return !last || last->changed;
  }

  // True when nothing was reported under the keys yet; otherwise the strategy's answer.
  template <std::equality_comparable T>
  bool ReportRequired(const ReportingStrategy& strategy, std::string_view key,
                      std::string_view subkey, const T& value) const {
    auto last = Last(key, subkey, SameAs(value));
    return !last || strategy(last->changed, last->reported);
  }

  // Records `value` as reported now under the keys, replacing what was there.
  template <std::equality_comparable T>
  void Reported(std::string_view key, std::string_view subkey, T value) {
    Store(key, subkey, std::make_shared<const T>(std::move(value)), typeid(T));
  }

 private:
  struct Entry {
    TimePoint reported;
    std::shared_ptr<const void> value;
    const std::type_info* type;
  };
  struct LastReport {
    bool changed;
    TimePoint reported;
  };
  using Same = std::function<bool(const Entry&)>;

  template <typename T>
  static Same SameAs(const T& value) {
    return [&value](const Entry& e) {
      return *e.type == typeid(T) && *static_cast<const T*>(e.value.get()) == value;
    };
  }

  std::optional<LastReport> Last(std::string_view key, std::string_view subkey,
                                 const Same& same) const;
  void Store(std::string_view key, std::string_view subkey, std::shared_ptr<const void> value,
             const std::type_info& type);

  const base::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, Entry, std::less<>>, std::less<>> values_;
};

std::shared_ptr<ReportingCache> NewReportingCache(const base::Clock& clock);

}  // namespace brackenfold::adapter::cache
