/*
 * Keeps the last report for each pair of key and subkey, and supplies the strategies that turn
 * that record into a decision. The header's templates hide the value's type behind a comparison
 * function and a type-erased pointer, then call Last to ask or Store to record. Lookups share the
 * lock, and Store takes it alone.
 */
#include "brackenfold/adapter/cache/cache.h"

#include <mutex>

namespace brackenfold::adapter::cache {

ReportingStrategy ReportOnChangeOnly() {
  return [](bool changed, TimePoint) { return changed; };
}

ReportingStrategy ReportAtLeastEvery(base::Duration interval, const base::Clock& clock) {
  return [interval, &clock](bool changed, TimePoint last_reported) {
    return changed || clock.Now().Sys() - last_reported > interval;
  };
}

std::optional<ReportingCache::LastReport> ReportingCache::Last(std::string_view key,
                                                               std::string_view subkey,
                                                               const Same& same) const {
  std::shared_lock lock(mu_);
  auto k = values_.find(key);
  if (k == values_.end()) return std::nullopt;
  auto s = k->second.find(subkey);
  if (s == k->second.end()) return std::nullopt;
  // The comparison runs while the lock is held, because `s` points into the map and Store may
  // replace that entry as soon as it is released.
  return LastReport{!same(s->second), s->second.reported};
}

void ReportingCache::Store(std::string_view key, std::string_view subkey,
                           std::shared_ptr<const void> value, const std::type_info& type) {
  Entry entry{clock_.Now().Sys(), std::move(value), &type};
  std::unique_lock lock(mu_);
  auto k = values_.find(key);
  // The key is copied into a string only when it is new.
  if (k == values_.end()) k = values_.emplace(std::string(key), decltype(k->second){}).first;
  k->second.insert_or_assign(std::string(subkey), std::move(entry));
}

std::shared_ptr<ReportingCache> NewReportingCache(const base::Clock& clock) {
  return std::make_shared<ReportingCache>(clock);
}

}  // namespace brackenfold::adapter::cache
