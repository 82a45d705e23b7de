/*
 * Carries out configuration requests once a route has accepted them: values become JSON,
 * credentials are stripped from reports, and changes are announced. The set processor checks the
 * value type, decodes through MessageValueJson, calls the setter and only then AnnounceChange, so
 * a refused value is neither published nor logged as changed. Durations pass through text adapters
 * around the getter and setter. The log level has its own pair of processors, since setting it
 * must also switch the running logger.
 */
#include "brackenfold/config/handlers.h"

#include <algorithm>
#include <cctype>
#include <variant>

#include "base/duration/duration.h"
#include "base/log.h"
#include "base/peer_text.h"

namespace brackenfold::config {

using base::Error;
using base::Fail;
using base::Result;

RoutingOption WithConfigurationChangeEvent(std::shared_ptr<event::Manager> manager) {
  // The option shares ownership of the manager and copies the pointer at each use, because
  // AnnounceChange applies the options anew for every change.
  return [manager = std::move(manager)](routingOptions& o) { o.eventManager = manager; };
}

event::Event NewConfigurationChangeEvent(std::string service, std::string setting) {
  return event::NewWithPayload("config", "configuration_change",
                               configurationChange{std::move(service), std::move(setting)});
}

// The domain, class and payload must stay the same as in NewConfigurationChangeEvent, or
// subscribers would silently stop seeing changes.
event::Filter WaitForConfigurationUpdate(std::string service, std::string setting) {
  return event::And(
      {event::WaitForDomain("config"), event::WaitForClass("configuration_change"),
       event::WaitForPayload(configurationChange{std::move(service), std::move(setting)})});
}

namespace detail {
namespace {

// Credentials of the process's peers that live in the configuration document beside the
// settings; a settings report is read by the user's app and must not carry them.
constexpr std::string_view kCredentialKeys[] = {
    "mqtt_server_username",
    "mqtt_server_password",
    "influx_db_user",
    "influx_db_password",
};

// Without regard to letter case, as the configuration file's keys are read.
bool IsCredential(std::string_view key) {
  // tolower is undefined for negative values, so each byte goes through unsigned char first.
  auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
  return std::ranges::any_of(kCredentialKeys, [&](std::string_view k) {
    // Only the incoming key is lowered, so the entries of kCredentialKeys must be written in lower
    // case. "MQTT_Server_Password" then matches "mqtt_server_password".
    return std::ranges::equal(k, key, {}, {}, lower);
  });
}

void WriteWithoutCredentials(base::json::Writer& w, const base::json::OrderedValue& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (const auto& [key, member] : v.items()) {
        // Skips the value along with the key, whatever is nested under it.
        if (IsCredential(key)) continue;
        w.Key(key);
        WriteWithoutCredentials(w, member);
      }
      w.EndObject();
      break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& e : v) WriteWithoutCredentials(w, e);
      w.EndArray();
      break;
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.Int(v.get<std::int64_t>());
      break;
    // Kept apart from signed integers, so that a number above the int64 range, such as
    // 9223372036854775808, keeps its value.
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(v.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      w.Double(v.get<double>());
      break;
    default:
      w.Null();
      break;
  }
}

std::string LogText(const trelkit::AnyValue& value) {
  return std::visit(
      []<typename V>(const V& v) -> std::string {
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_arithmetic_v<V>) {
          return FormatValue(v);
        } else if constexpr (std::is_same_v<V, trelkit::ObjectValue>) {
          // A point in time travels as a JSON text; shown like any other text.
          std::string text = v.json.value_or("");
          // Takes the JSON quotes off: "\"2024-03-05\"" is logged as 2024-03-05. Text that does
          // not read as a JSON string is shown as it stands.
          if (text.starts_with('"')) return base::json::Read<std::string>(text).value_or(text);
          return text;
        } else if constexpr (std::is_same_v<V, std::monostate>) {
          return "";
        } else {
          return base::json::Write(v).value_or("");
        }
      },
      value);
}

}  // namespace

Result<std::string> MessageValueJson(const trelkit::TrelMessage& request) {
  // Comes before the value is visited, so a failed decode cannot pass for a message that merely
  // has no decoded value.
  if (request.DecodeError) {
    return Fail(Error::Wrap(*request.DecodeError, "config: failed to unmarshal message value"));
  }
  return std::visit(
      [&]<typename V>(const V& v) -> Result<std::string> {
        // With no decoded value the message's raw JSON is handed on, and the caller reads it into
        // the setting's type.
        if constexpr (std::is_same_v<V, std::monostate>) {
          return request.GetRawObjectValue();
        } else {
          Result<std::string> json;
          if constexpr (std::is_same_v<V, trelkit::ObjectValue>) {
            json = v.json;
          } else {
            json = base::json::Write(v);
          }
          // Covers both an error already held in an object value and a failure to write any other
          // value.
          if (!json)
            return Fail(Error::Wrap(json.error(), "config: failed to marshal message value"));
          return json;
        }
      },
      request.Value);
}

Result<void> CheckValueType(const trelkit::TrelMessage& request, std::string_view expected) {
  if (request.ValueType == expected) return {};
  return Fail(Error::Kind(base::ErrorKind::kInvalid,
                          "config: message value type {} does not match the expected type {}",
                          base::QuotePeerText(request.ValueType), expected));
}

void AnnounceChange(const std::string& service, const std::string& setting,
                    const RoutingOptions& options, const trelkit::AnyValue& value) {
  routingOptions o;
  // Options run in the order given, so the last one to set a manager wins.
  for (const auto& apply : options) apply(o);
  if (o.eventManager) o.eventManager->Publish(NewConfigurationChangeEvent(service, setting));
  base::log::Info(
      "configuration setting has been changed",
      {{"service", service}, {"setting", setting}, {"value", base::QuotePeerText(LogText(value))}});
}

// Parses the report and writes it again member by member, in the order it had, rather than cutting
// text out of it. A report that does not parse gives an error, never the unfiltered input.
Result<std::string> WithoutCredentials(const std::string& json) {
  auto doc = base::json::ParseOrdered(json);
  if (!doc) return Fail(doc.error());
  base::json::Writer w;
  WriteWithoutCredentials(w, *doc);
  return std::move(w).Finish();
}

std::function<std::string()> DurationTextGetter(std::function<base::Duration()> getter) {
  // The getter runs at each call, so a report shows the duration of that moment.
  return [getter = std::move(getter)] { return base::FormatDuration(getter()); };
}

Setter<std::string> DurationTextSetter(Setter<base::Duration> setter) {
  return [setter = std::move(setter)](const std::string& text) -> Result<void> {
    auto d = base::ParseDuration(text);
    if (!d) return Fail(Error::Wrap(d.error(), "config: failed to parse duration"));
    return setter(*d);
  };
}

Processor handleCmdLogGetLevel(std::string service, std::function<std::string()> getter) {
  return [service = std::move(service),
          getter = std::move(getter)](const trelkit::TrelMessage& request) -> Reply {
    return trelkit::NewStringMessage("evt.log.level_report", service, getter(), {}, std::nullopt,
                                     &request);
  };
}

// Answers with the level now in force. The text is parsed before the setter sees it, so an unknown
// level is neither stored nor applied.
Processor handleCmdLogSetLevel(std::string service, Setter<std::string> setter) {
  return [service = std::move(service),
          setter = std::move(setter)](const trelkit::TrelMessage& request) -> Reply {
    auto text = request.GetStringValue();
    if (!text) return Fail(text.error());
    auto level = base::log::ParseLevel(*text);
    if (!level) {
      return Fail(Error::Kind(base::ErrorKind::kInvalid, "log: not a valid level: \"{}\"",
                              base::QuotePeerText(*text)));
    }
    // The setter comes before SetLevel: if it refuses, the logger keeps its old level. It receives
    // the text as sent, while the reply carries the level's own name.
    if (auto r = setter(*text); !r) return Fail(r.error());
    base::log::SetLevel(*level);
    const std::string name(base::log::LevelName(*level));
    base::log::Info(fmt::format("Log level updated to {}", name));
    return trelkit::NewStringMessage("evt.log.level_report", service, name, {}, std::nullopt,
                                     &request);
  };
}

}  // namespace detail
}  // namespace brackenfold::config
