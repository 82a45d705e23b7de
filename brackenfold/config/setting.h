#pragma once
// A duration setting's whole contract in one row, declared beside the package that reads it:
// where the file keeps it, what its getter answers when the stored text cannot be used, what its
// set route refuses, and under which service and name its routes answer.
//
//   inline constexpr config::DurationSetting kGuardInterval{
//       .Section = "max_guard", .Key = "guard_interval", .Fallback = std::chrono::seconds(30),
//       .Service = "max_guard"};
//
//   base::Duration d = config::ReadDuration(kGuardInterval, stored);     // the value or fallback
//   std::string text = config::StoredDuration(std::chrono::seconds(90));  // "1m30s"
//   auto routes = config::RouteDurationSetting(kGuardInterval, get, set);  // get, then set
//
// A stored duration is its canonical text (base::FormatDuration); on the wire it travels as
// duration text with the value type "string". Rows are constants: pure data, safe anywhere.
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "brackenfold/config/handlers.h"
#include "brackenfold/config/validate.h"
#include "brackenfold/router/routing.h"

namespace brackenfold::config {

// A check in front of a duration's setter; a plain function, so that a row stays a constant.
using DurationCheck = base::Result<void> (*)(const base::Duration&);

struct DurationSetting {
  std::string_view Section;  // the file's section ("max_guard")
  std::string_view Key;      // its key in the section ("guard_interval")
  // What the getter answers for a text that is missing, does not parse or is out of range.
  base::Duration Fallback{};
  // Zero is out of range too: a retention of zero would keep nothing.
  bool Positive = false;
  // The service its routes answer for; none, no routes.
  std::string_view Service = {};
  // The setting's name in the route types, when it is not the key.
  std::string_view Route = {};
  // What a set refuses first: a negative duration, in the text the service's peers know.
  DurationCheck Refuse = NotNegative;

  std::string_view RouteName() const { return Route.empty() ? Key : Route; }
  // "section.key", as warnings name it.
  std::string Name() const;
  // Whether a parsed value is one the getter answers.
  bool InRange(base::Duration d) const {
    return Positive ? d > base::Duration::zero() : d >= base::Duration::zero();
  }
};

// The stored form of a duration.
std::string StoredDuration(base::Duration d);

// What `stored` reads as: the parsed duration when it is in the row's range, else the row's
// fallback; `outOfRange`, when given, tells a parsed value that was refused (only a hand-edited
// file holds one) from text that does not parse.
base::Duration ReadDuration(const DurationSetting& row, std::string_view stored,
                            bool* outOfRange = nullptr);

// The get and set routes of the row, in that order, for row.Service: a get writes the duration
// ("1h30m0s"), a set refuses what row.Refuse refuses, then, for a positive row, "config: retention
// must be positive", and replies with the text as received.
std::vector<router::Routing> RouteDurationSetting(const DurationSetting& row,
                                                  std::function<base::Duration()> get,
                                                  Setter<base::Duration> set,
                                                  RoutingOptions options = {});

// A duration row beside the getter and setter of the view `C` that serve it.
template <typename C>
struct DurationRoute {
  const DurationSetting& Row;
  base::Duration (C::*Get)() const;
  base::Result<void> (C::*Set)(const base::Duration&);
};

// The route pairs of `rows` over `cfg`, in the order given.
template <typename C>
std::vector<router::Routing> RouteDurationSettings(const std::shared_ptr<C>& cfg,
                                                   std::initializer_list<DurationRoute<C>> rows) {
  std::vector<router::Routing> out;
  for (const auto& [row, get, set] : rows) {
    for (auto& r : RouteDurationSetting(
             row, [cfg, get] { return ((*cfg).*get)(); },
             [cfg, set](const base::Duration& v) { return ((*cfg).*set)(v); }))
      out.push_back(std::move(r));
  }
  return out;
}

}  // namespace brackenfold::config
