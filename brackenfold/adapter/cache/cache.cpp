#include "brackenfold/adapter/cache/cache.h"

#include <mutex>

#include "base/clock.h"

namespace brackenfold::adapter::cache {

TimePoint ProcessNow() { return base::ProcessClock().Now().Sys(); }

ReportingStrategy ReportOnChangeOnly() {
  return [](bool changed, TimePoint) { return changed; };
}

ReportingStrategy ReportAtLeastEvery(base::Duration interval, Now now) {
  return [interval, now = std::move(now)](bool changed, TimePoint last_reported) {
    return changed || now() - last_reported > interval;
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
  return LastReport{!same(s->second), s->second.reported};
}

void ReportingCache::Store(std::string_view key, std::string_view subkey,
                           std::shared_ptr<const void> value, const std::type_info& type) {
  Entry entry{now_(), std::move(value), &type};
  std::unique_lock lock(mu_);
  auto k = values_.find(key);
  if (k == values_.end()) k = values_.emplace(std::string(key), decltype(k->second){}).first;
  k->second.insert_or_assign(std::string(subkey), std::move(entry));
}

std::shared_ptr<ReportingCache> NewReportingCache() { return std::make_shared<ReportingCache>(); }

}  // namespace brackenfold::adapter::cache
