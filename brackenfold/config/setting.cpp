/*
 * Turns stored duration text back into a usable value under a row's rules, and builds the row's
 * get and set routes so that a set passes the checks before it reaches the setter.
 */
#include "brackenfold/config/setting.h"

#include <fmt/format.h>

#include <utility>

#include "base/duration/duration.h"
#include "brackenfold/config/routes.h"

namespace brackenfold::config {

std::string DurationSetting::Name() const { return fmt::format("{}.{}", Section, Key); }

std::string StoredDuration(base::Duration d) { return base::FormatDuration(d); }

base::Duration ReadDuration(const DurationSetting& row, std::string_view stored, bool* outOfRange) {
  // Cleared before parsing, so a flag left true by an earlier call cannot make unparsable text
  // look like a refused value.
  if (outOfRange) *outOfRange = false;
  auto d = base::ParseDuration(stored);
  if (!d) return row.Fallback;
  if (row.InRange(*d)) return *d;
  if (outOfRange) *outOfRange = true;
  return row.Fallback;
}

std::vector<router::Routing> RouteDurationSetting(const DurationSetting& row,
                                                  std::function<base::Duration()> get,
                                                  Setter<base::Duration> set,
                                                  RoutingOptions options) {
  std::vector<Validator<base::Duration>> checks{row.Refuse};
  // Comes after row.Refuse, so -1s on a positive row gets Refuse's text, and 0s, if Refuse lets it
  // through, gets this one.
  if (row.Positive) checks.emplace_back(PositiveRetention);
  const std::string service(row.Service);
  const std::string setting(row.RouteName());
  std::vector<router::Routing> out;
  out.push_back(RouteCmdConfigGetDuration(service, setting, std::move(get)));
  out.push_back(RouteCmdConfigSetDuration(
      service, setting, Validate<base::Duration>(std::move(set), std::move(checks)),
      std::move(options)));
  return out;
}

}  // namespace brackenfold::config
