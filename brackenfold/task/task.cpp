/*
 * Joins task lists into one and vets intervals read from settings; neither function keeps state
 * between calls.
 */
#include "brackenfold/task/task.h"

#include <string>

#include "base/duration/duration.h"
#include "base/log.h"

namespace brackenfold::task {

std::vector<Task> Combine(std::initializer_list<std::vector<Task>> lists) {
  std::vector<Task> all;
  // Elements of an initializer list are const, so the tasks are copied, not moved.
  for (const auto& list : lists) all.insert(all.end(), list.begin(), list.end());
  return all;
}

base::Duration IntervalSetting(std::string_view service, std::string_view setting,
                               base::Duration interval, base::Duration fallback) {
  // Zero passes unchanged; with a 30s fallback, -5s is logged and becomes 30s.
  if (interval >= base::Duration::zero()) return interval;
  base::log::Warning("negative task interval, using its fallback",
                     {{"service", std::string(service)},
                      {"setting", std::string(setting)},
                      {"value", base::FormatDuration(interval)},
                      {"fallback", base::FormatDuration(fallback)}});
  return fallback;
}

}  // namespace brackenfold::task
