#pragma once
// Message routes that let a component expose its settings over TREL: a get and a set route per
// setting, a report route with the component's whole settings record, and the two log-level
// routes of the application.
//
//   std::vector<router::Routing> routes{
//       config::RouteCmdConfigGetFloat("max_guard", "safety_buffer",
//                                      [cfg] { return cfg->GetMaxGuardSafetyBuffer(); }),
//       config::RouteCmdConfigSetFloat("max_guard", "safety_buffer",
//                                      config::Validate<double>(
//                                          [cfg](const double& v) { return
//                                          cfg->Set(kSafetyBuffer, v); },
//                                          {config::Between(0.01, 0.5)}),
//                                      {config::WithConfigurationChangeEvent(bus)}),
//       config::RouteCmdConfigGetDuration("loadwarden", "guard_interval",
//                                         [cfg] { return cfg->GetLoadwardenGuardInterval(); }),
//   };
//
// "cmd.config.get_<setting>" and "cmd.config.set_<setting>" are both answered with
// "evt.config.<setting>_report" carrying the value in the route's value type; a set replies with
// the value as received, not as read back. A set whose "val_t" is not exactly the route's, whose
// value does not decode into the setting's type, or whose setter refuses it changes nothing: no
// change event, no log line, and the router answers with its error report.
//
// A route only carries values between messages and the component's getter and setter; where a
// setting lives and how it is checked belong to the component. Routes hold no lock and keep
// nothing between messages; they run on the router's workers, several at a time, so getters and
// setters must be safe to call from several threads at once.
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "brackenfold/config/handlers.h"
#include "brackenfold/config/validate.h"
#include "brackenfold/router/routing.h"
#include "trelkit/message.h"

namespace brackenfold::config {

namespace detail {

// The route of `processor` for requests of `service` and `type`.
router::Routing MakeRouting(std::string service, std::string type, Processor processor);

inline std::string ReplyType(const std::string& setting) {
  return "evt.config." + setting + "_report";
}

template <typename Wire, typename F>
router::Routing routeCmdConfigGet(std::string service, std::string setting, F getter) {
  std::string type = "cmd.config.get_" + setting;
  auto processor = handleCmdConfigGet<Wire>(service, ReplyType(setting), std::move(getter));
  return MakeRouting(std::move(service), std::move(type), std::move(processor));
}

template <typename Wire, typename T>
router::Routing routeCmdConfigSet(std::string service, std::string setting, Setter<T> setter,
                                  RoutingOptions options) {
  std::string type = "cmd.config.set_" + setting;
  auto processor = handleCmdConfigSet<Wire, T>(service, setting, ReplyType(setting),
                                               std::move(setter), std::move(options));
  return MakeRouting(std::move(service), std::move(type), std::move(processor));
}

}  // namespace detail

// ---- Get and set routes ----
//
// Get routes take any function without arguments returning the setting's value; set routes a
// Setter of the setting's type (name the type when passing a lambda:
// RouteCmdConfigSetInt<int32_t>). Get routes accept options only for symmetry and ignore them.

// Any text type: std::string, or a type whose JSON form is a text.
template <typename F>
router::Routing RouteCmdConfigGetString(std::string service, std::string setting, F getter,
                                        const RoutingOptions& = {}) {
  return detail::routeCmdConfigGet<std::string>(std::move(service), std::move(setting),
                                                std::move(getter));
}
template <typename T = std::string>
router::Routing RouteCmdConfigSetString(std::string service, std::string setting, Setter<T> setter,
                                        RoutingOptions options = {}) {
  return detail::routeCmdConfigSet<std::string, T>(std::move(service), std::move(setting),
                                                   std::move(setter), std::move(options));
}

template <typename F>
router::Routing RouteCmdConfigGetBool(std::string service, std::string setting, F getter,
                                      const RoutingOptions& = {}) {
  return detail::routeCmdConfigGet<bool>(std::move(service), std::move(setting), std::move(getter));
}
router::Routing RouteCmdConfigSetBool(std::string service, std::string setting, Setter<bool> setter,
                                      RoutingOptions options = {});

template <typename F>
router::Routing RouteCmdConfigGetFloat(std::string service, std::string setting, F getter,
                                       const RoutingOptions& = {}) {
  return detail::routeCmdConfigGet<double>(std::move(service), std::move(setting),
                                           std::move(getter));
}
router::Routing RouteCmdConfigSetFloat(std::string service, std::string setting,
                                       Setter<double> setter, RoutingOptions options = {});

// Any signed integer type; a set beyond the type's range does not unmarshal.
template <typename F>
  requires std::signed_integral<std::decay_t<std::invoke_result_t<F&>>>
router::Routing RouteCmdConfigGetInt(std::string service, std::string setting, F getter,
                                     const RoutingOptions& = {}) {
  return detail::routeCmdConfigGet<std::int64_t>(std::move(service), std::move(setting),
                                                 std::move(getter));
}
template <std::signed_integral T = std::int64_t>
router::Routing RouteCmdConfigSetInt(std::string service, std::string setting, Setter<T> setter,
                                     RoutingOptions options = {}) {
  return detail::routeCmdConfigSet<std::int64_t, T>(std::move(service), std::move(setting),
                                                    std::move(setter), std::move(options));
}

template <typename F>
router::Routing RouteCmdConfigGetIntArray(std::string service, std::string setting, F getter,
                                          const RoutingOptions& = {}) {
  return detail::routeCmdConfigGet<trelkit::IntArray>(std::move(service), std::move(setting),
                                                      std::move(getter));
}
template <std::signed_integral E = std::int64_t>
router::Routing RouteCmdConfigSetIntArray(std::string service, std::string setting,
                                          Setter<std::vector<E>> setter,
                                          RoutingOptions options = {}) {
  return detail::routeCmdConfigSet<trelkit::IntArray, std::vector<E>>(
      std::move(service), std::move(setting), std::move(setter), std::move(options));
}

template <typename F>
router::Routing RouteCmdConfigGetStringArray(std::string service, std::string setting, F getter,
                                             const RoutingOptions& = {}) {
  return detail::routeCmdConfigGet<trelkit::StrArray>(std::move(service), std::move(setting),
                                                      std::move(getter));
}
template <typename E = std::string>
router::Routing RouteCmdConfigSetStringArray(std::string service, std::string setting,
                                             Setter<std::vector<E>> setter,
                                             RoutingOptions options = {}) {
  return detail::routeCmdConfigSet<trelkit::StrArray, std::vector<E>>(
      std::move(service), std::move(setting), std::move(setter), std::move(options));
}

// Any type with a JSON form; a point in time travels as RFC 3339 text. A set with "val" null
// reaches the setter with the type's empty value.
template <typename F>
router::Routing RouteCmdConfigGetObject(std::string service, std::string setting, F getter,
                                        const RoutingOptions& = {}) {
  return detail::routeCmdConfigGet<trelkit::ObjectValue>(std::move(service), std::move(setting),
                                                         std::move(getter));
}
template <typename T>
router::Routing RouteCmdConfigSetObject(std::string service, std::string setting, Setter<T> setter,
                                        RoutingOptions options = {}) {
  return detail::routeCmdConfigSet<trelkit::ObjectValue, T>(std::move(service), std::move(setting),
                                                            std::move(setter), std::move(options));
}

// Durations travel as duration text with the value type "string": a get writes the duration
// ("1h30m0s"); a set reads the text first ("config: failed to parse duration: ...") and replies
// with the text as received ("90m").
router::Routing RouteCmdConfigGetDuration(std::string service, std::string setting,
                                          std::function<base::Duration()> getter,
                                          const RoutingOptions& options = {});
router::Routing RouteCmdConfigSetDuration(std::string service, std::string setting,
                                          Setter<base::Duration> setter,
                                          RoutingOptions options = {});

// "cmd.config.get_report", answered with "evt.config.report" and the component's whole settings
// record as an "object". The getter may also hand the record already written as JSON
// (base::Result<std::string>), which goes out as written. The broker's and InfluxDB's user names
// and passwords never go out.
template <typename F>
router::Routing RouteCmdConfigGetReport(std::string service, F getter, const RoutingOptions& = {}) {
  auto report = [getter = std::move(getter)]() -> trelkit::ObjectValue {
    base::Result<std::string> json;
    if constexpr (std::is_same_v<std::decay_t<std::invoke_result_t<F&>>,
                                 base::Result<std::string>>) {
      json = getter();
    } else {
      json = base::json::Write(getter());
    }
    if (!json) return {std::move(json)};
    return {detail::WithoutCredentials(*json)};
  };
  auto processor = detail::handleCmdConfigGet<trelkit::ObjectValue>(service, "evt.config.report",
                                                                    std::move(report));
  return detail::MakeRouting(std::move(service), "cmd.config.get_report", std::move(processor));
}

// ---- Log level ----
//
// "cmd.log.get_level" answers with the level as configured (the getter's text, not the level the
// logger runs at); "cmd.log.set_level" reads a level name in either letter case, hands the text as
// received to the setter, then sets the process logger's level and answers with the level's
// canonical name ("warning" for "WARN"). Both are answered with "evt.log.level_report".

std::shared_ptr<router::MessageHandler> HandleCmdLogGetLevel(std::string service,
                                                             std::function<std::string()> getter,
                                                             const RoutingOptions& options = {});
std::shared_ptr<router::MessageHandler> HandleCmdLogSetLevel(std::string service,
                                                             Setter<std::string> setter,
                                                             const RoutingOptions& options = {});
router::Routing RouteCmdLogGetLevel(std::string service, std::function<std::string()> getter,
                                    const RoutingOptions& options = {});
router::Routing RouteCmdLogSetLevel(std::string service, Setter<std::string> setter,
                                    const RoutingOptions& options = {});

}  // namespace brackenfold::config
