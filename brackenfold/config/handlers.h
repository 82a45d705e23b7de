#pragma once
// What the configuration routes do with a request, apart from the router: the set options, the
// change event with its filter, and the processors behind every route (routes.h builds the
// routings over them).
//
//   auto bus = event::NewManager(env, 10);
//   auto changed = bus->Subscribe("max_guard_config_handler", 10,
//                                 {config::WaitForConfigurationUpdate("max_guard",
//                                 "safety_buffer")});
//   ... config::RouteCmdConfigSetFloat("max_guard", "safety_buffer", setter,
//                                      {config::WithConfigurationChangeEvent(bus)}) ...
//
// Processors keep only what they were built with and run on the router's workers, several at a
// time; they take no lock of their own, so getters and setters must be thread-safe.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "brackenfold/config/validate.h"
#include "brackenfold/event/event.h"
#include "brackenfold/event/manager.h"
#include "trelkit/message.h"

namespace brackenfold::config {

// ---- Options ----

struct routingOptions {
  std::shared_ptr<event::Manager> eventManager;  // absent: a set announces nothing
};
using RoutingOption = std::function<void(routingOptions&)>;
using RoutingOptions = std::vector<RoutingOption>;

// A successful set publishes its change event on `manager`.
RoutingOption WithConfigurationChangeEvent(std::shared_ptr<event::Manager> manager);

// ---- Change events ----

// Lives only inside the process.
struct configurationChange {
  std::string Service;
  std::string Setting;

  friend bool operator==(const configurationChange&, const configurationChange&) = default;
};

// Domain "config", class "configuration_change", payload the service and setting.
event::Event NewConfigurationChangeEvent(std::string service, std::string setting);
// Accepts exactly the change events of that service's setting, whoever built them.
event::Filter WaitForConfigurationUpdate(std::string service, std::string setting);

namespace detail {

using Reply = base::Result<std::shared_ptr<const trelkit::TrelMessage>>;
// Answers one request envelope that the route's voters accepted.
using Processor = std::function<Reply(const trelkit::TrelMessage& request)>;

// The value type name a route accepts and sends for each kind of value the envelope carries.
template <typename Wire>
inline constexpr std::string_view kValueType = "";
template <>
inline constexpr std::string_view kValueType<std::string> = "string";
template <>
inline constexpr std::string_view kValueType<bool> = "bool";
template <>
inline constexpr std::string_view kValueType<double> = "float";
template <>
inline constexpr std::string_view kValueType<std::int64_t> = "int";
template <>
inline constexpr std::string_view kValueType<trelkit::IntArray> = "int_array";
template <>
inline constexpr std::string_view kValueType<trelkit::StrArray> = "str_array";
template <>
inline constexpr std::string_view kValueType<trelkit::ObjectValue> = "object";

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
// A list whose elements convert one by one into the elements of the list `To`.
template <typename From, typename To>
concept ElementsConvert = IsVector<From>::value && IsVector<To>::value &&
                          std::is_convertible_v<typename From::value_type, typename To::value_type>;

// A setting's value in the envelope's form for `Wire`: directly where the types convert, through
// the value's JSON form otherwise (a named text type, say).
template <typename Wire, typename T>
base::Result<trelkit::AnyValue> ToWire(const T& v) {
  if constexpr (std::is_same_v<T, trelkit::ObjectValue>) {
    if (!v.json) return base::Fail(v.json.error());
    return v;
  } else if constexpr (std::is_convertible_v<const T&, Wire>) {
    return Wire(v);
  } else if constexpr (std::is_same_v<Wire, trelkit::ObjectValue>) {
    auto json = base::json::Write(v);
    if (!json) return base::Fail(json.error());
    return trelkit::ObjectValue{std::move(json)};
  } else if constexpr (ElementsConvert<T, Wire>) {
    return Wire(v.begin(), v.end());
  } else {
    auto json = base::json::Write(v);
    if (!json) return base::Fail(json.error());
    auto wire = base::json::Read<Wire>(*json);
    if (!wire) return base::Fail(wire.error());
    return std::move(*wire);
  }
}

// The request's value as JSON: the decoded value written out, or the raw "val" of an "object".
// A value that did not decode as its "val_t" says fails as a value that does not unmarshal, so a
// "true" text sent as "bool" is never taken for false.
base::Result<std::string> MessageValueJson(const trelkit::TrelMessage& request);

// getMessageValue: the request's value read into a new value of the setting's type. JSON null
// gives the type's empty value.
template <typename T>
base::Result<T> getMessageValue(const trelkit::TrelMessage& request) {
  auto json = MessageValueJson(request);
  if (!json) return base::Fail(json.error());
  T value{};
  if (auto r = base::json::ReadInto(std::string_view(*json), value); !r) {
    return base::Fail(base::Error::Wrap(r.error(), "config: failed to unmarshal message value"));
  }
  return value;
}

base::Result<void> CheckValueType(const trelkit::TrelMessage& request, std::string_view expected);
// After a successful set: the change event where the options ask for one, then the info line
// with the value (a text as it is, a number as the validators write it, anything else as JSON).
void AnnounceChange(const std::string& service, const std::string& setting,
                    const RoutingOptions& options, const trelkit::AnyValue& value);
// The report's JSON with the broker's and InfluxDB's user names and passwords removed at every
// depth, whatever record the report was handed.
base::Result<std::string> WithoutCredentials(const std::string& json);

template <typename Wire, typename F>
Processor handleCmdConfigGet(std::string service, std::string replyType, F getter) {
  return [service = std::move(service), replyType = std::move(replyType),
          getter = std::move(getter)](const trelkit::TrelMessage& request) -> Reply {
    auto value = ToWire<Wire>(getter());
    if (!value) return base::Fail(value.error());
    return trelkit::NewMessage(replyType, service, std::string(kValueType<Wire>), std::move(*value),
                               {}, std::nullopt, &request);
  };
}

template <typename Wire, typename T>
Processor handleCmdConfigSet(std::string service, std::string setting, std::string replyType,
                             Setter<T> setter, RoutingOptions options) {
  return [service = std::move(service), setting = std::move(setting),
          replyType = std::move(replyType), setter = std::move(setter),
          options = std::move(options)](const trelkit::TrelMessage& request) -> Reply {
    if (auto r = CheckValueType(request, kValueType<Wire>); !r) return base::Fail(r.error());
    auto value = getMessageValue<T>(request);
    if (!value) return base::Fail(value.error());
    // The reply carries the decoded value; made before the setter so nothing is stored that
    // could not be answered.
    auto wire = ToWire<Wire>(*value);
    if (!wire) {
      return base::Fail(base::Error::Wrap(wire.error(), "config: failed to marshal message value"));
    }
    if (auto r = setter(*value); !r) return base::Fail(r.error());
    AnnounceChange(service, setting, options, *wire);
    return trelkit::NewMessage(replyType, service, std::string(kValueType<Wire>), std::move(*wire),
                               {}, std::nullopt, &request);
  };
}

// The text side of the duration routes: the getter's duration written as duration text, and a
// setter of duration text that reads it before calling `setter` ("config: failed to parse
// duration: ..." and `setter` not called when it does not read).
std::function<std::string()> DurationTextGetter(std::function<base::Duration()> getter);
Setter<std::string> DurationTextSetter(Setter<base::Duration> setter);

// The log-level processors.
Processor handleCmdLogGetLevel(std::string service, std::function<std::string()> getter);
Processor handleCmdLogSetLevel(std::string service, Setter<std::string> setter);

}  // namespace detail
}  // namespace brackenfold::config
