#pragma once
// A setting's whole contract in one row, declared beside the package that reads it: where the
// file keeps it, what its getter answers when the stored value cannot be used, what its set route
// refuses, and under which service and name its routes answer. From the row alone come its
// getter and setter in every view, their answer in the configuration service, its value in every
// test double, and its get and set routes.
//
//   inline constexpr config::DurationSetting kGuardInterval{
//       .Section = "max_guard", .Key = "guard_interval", .Fallback = std::chrono::seconds(30),
//       .Service = "max_guard"};
//   inline constexpr config::Setting<double> kSafetyBuffer{
//       .Section = "max_guard", .Key = "safety_buffer", .Fallback = 0.05,
//       .Service = "max_guard", .Checks = {config::IsBetween<0.01, 0.5>}};
//
//   class ConfigService : public config::Settings<base::Duration, double> { ... };  // a view
//   base::Duration every = cfg->Get(kGuardInterval);         // the value or the fallback
//   auto r = cfg->Set(kSafetyBuffer, 0.1);                   // stored; saves the file
//   auto routes = config::RouteRows(cfg, events, kSafetyBuffer, kGuardInterval);  // get, set each
//
// A stored duration is its canonical text (base::FormatDuration); on the wire it travels as
// duration text with the value type "string". Any other value is stored as its JSON form, and a
// stored 0 or empty text reads as the row's fallback. Rows are constants: pure data, safe
// anywhere. A view's Get and Set are as thread-safe as what plays it; the configuration service's
// are safe from any thread.
#include <array>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "brackenfold/config/handlers.h"
#include "brackenfold/config/routes.h"
#include "brackenfold/config/validate.h"
#include "brackenfold/event/manager.h"
#include "brackenfold/router/routing.h"
#include "trelkit/message.h"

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

// ---- every other setting ----

// A check in front of a setter; a plain function, so that a row stays a constant.
template <typename T>
using Check = base::Result<void> (*)(const T&);

// Between, Greater and Lesser as plain functions, in their texts: IsBetween<0.01, 0.5>.
template <auto Min, auto Max>
base::Result<void> IsBetween(const decltype(Min)& v) {
  return Between(Min, Max)(v);
}
template <auto Min>
base::Result<void> IsGreater(const decltype(Min)& v) {
  return Greater(Min)(v);
}
template <auto Max>
base::Result<void> IsLesser(const decltype(Max)& v) {
  return Lesser(Max)(v);
}

// What a row can hold: a value that has an empty form and compares.
template <typename T>
concept SettingValue = std::default_initializable<T> && std::equality_comparable<T>;

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// A text: std::string, or a class made from its text alone (no list, optional or record, whose
// first field could be a text).
template <typename T>
concept TextSetting =
    std::same_as<T, std::string> ||
    (std::is_class_v<T> && !std::is_aggregate_v<T> && !detail::IsVector<T>::value &&
     !detail::IsOptional<T>::value && std::constructible_from<T, std::string>);

// A flag travels as "bool", a floating-point number as "float", an integer as "int", a text as
// "string", a list of texts as "str_array", a list of integers as "int_array", anything else in
// its JSON form as "object".
template <SettingValue T>
struct Setting {
  // A number's or a flag's fallback is a value of its own type, a text's its text; a list or an
  // object has none.
  using FallbackType =
      std::conditional_t<std::is_arithmetic_v<T>, T,
                         std::conditional_t<TextSetting<T>, std::string_view, std::monostate>>;

  std::string_view Section;  // the file's section ("max_guard")
  std::string_view Key;      // its key in the section ("safety_buffer")
  // What the getter answers for a stored zero or empty text, a value never set; left out, the
  // zero or the empty text as stored.
  FallbackType Fallback{};
  // The service its routes answer for; none, no routes.
  std::string_view Service = {};
  // The setting's name in the route types, when it is not the key.
  std::string_view Route = {};
  // What a set refuses, in this order; the first refusal is the reply.
  std::array<Check<T>, 2> Checks = {};
  // Whether a set announces the change on the event bus its routes are given.
  bool Announced = false;

  std::string_view RouteName() const { return Route.empty() ? Key : Route; }
  // "section.key", as errors name it.
  std::string Name() const { return std::string(Section) + "." + std::string(Key); }
  // What the getter answers for `stored`.
  T Read(const T& stored) const {
    if constexpr (std::is_arithmetic_v<T>) {
      return stored == T{} ? Fallback : stored;
    } else if constexpr (TextSetting<T>) {
      if (Fallback.empty() || stored != T{}) return stored;
      return T(std::string(Fallback));
    } else {
      return stored;
    }
  }
};

// The get and set routes of the row, in that order, for row.Service: a set runs row.Checks, then
// `more` (a check that needs what only the running service knows), then the setter, announces the
// change on `events` for an announced row, and replies with the value as received.
template <SettingValue T>
std::vector<router::Routing> RouteSetting(const Setting<T>& row,
                                          std::type_identity_t<std::function<T()>> get,
                                          std::type_identity_t<Setter<T>> set,
                                          std::shared_ptr<event::Manager> events = nullptr,
                                          std::vector<Validator<T>> more = {}) {
  std::vector<Validator<T>> checks;
  for (auto check : row.Checks)
    if (check) checks.emplace_back(check);
  for (auto& check : more) checks.push_back(std::move(check));
  RoutingOptions options;
  if (row.Announced) options.push_back(WithConfigurationChangeEvent(std::move(events)));
  std::string service(row.Service);
  std::string setting(row.RouteName());
  auto checked = Validate<T>(std::move(set), std::move(checks));
  std::vector<router::Routing> out;
  if constexpr (std::same_as<T, bool>) {
    out.push_back(RouteCmdConfigGetBool(service, setting, std::move(get)));
    out.push_back(RouteCmdConfigSetBool(service, setting, std::move(checked), std::move(options)));
  } else if constexpr (std::floating_point<T>) {
    out.push_back(RouteCmdConfigGetFloat(service, setting, std::move(get)));
    out.push_back(RouteCmdConfigSetFloat(service, setting, std::move(checked), std::move(options)));
  } else if constexpr (std::signed_integral<T>) {
    out.push_back(RouteCmdConfigGetInt(service, setting, std::move(get)));
    out.push_back(
        RouteCmdConfigSetInt<T>(service, setting, std::move(checked), std::move(options)));
  } else if constexpr (TextSetting<T>) {
    out.push_back(RouteCmdConfigGetString(service, setting, std::move(get)));
    out.push_back(
        RouteCmdConfigSetString<T>(service, setting, std::move(checked), std::move(options)));
  } else if constexpr (detail::ElementsConvert<T, trelkit::StrArray>) {
    out.push_back(RouteCmdConfigGetStringArray(service, setting, std::move(get)));
    out.push_back(RouteCmdConfigSetStringArray<typename T::value_type>(
        service, setting, std::move(checked), std::move(options)));
  } else if constexpr (detail::ElementsConvert<T, trelkit::IntArray>) {
    out.push_back(RouteCmdConfigGetIntArray(service, setting, std::move(get)));
    out.push_back(RouteCmdConfigSetIntArray<typename T::value_type>(
        service, setting, std::move(checked), std::move(options)));
  } else {
    out.push_back(RouteCmdConfigGetObject(service, setting, std::move(get)));
    out.push_back(
        RouteCmdConfigSetObject<T>(service, setting, std::move(checked), std::move(options)));
  }
  return out;
}

// ---- the views ----

// The row of a value type: a duration's is a DurationSetting, any other's a Setting<T>.
template <typename T>
struct RowOf {
  using type = Setting<T>;
};
template <>
struct RowOf<base::Duration> {
  using type = DurationSetting;
};
template <typename T>
using Row = typename RowOf<T>::type;

// The getter of every row of the value type T, and its setter. A view of the configuration has
// them through Settings (or ReadSettings, for a view that only reads); whatever plays the view
// answers them once, for every row of that type.
template <typename T>
class SettingReader {
 public:
  // The row's value as stored, or what the row reads a missing or unusable one as.
  virtual T Get(const Row<T>& row) const = 0;

 protected:
  ~SettingReader() = default;
};
template <typename T>
class SettingWriter {
 public:
  // Stores `v` under the row's section and key. Validates nothing: the row's routes do.
  virtual base::Result<void> Set(const Row<T>& row, const T& v) = 0;

 protected:
  ~SettingWriter() = default;
};

// The base of a view that reads and stores rows of the value types Ts, and of one that only reads
// them. The bases are virtual, so that one object that plays many views (the configuration
// service) answers each type once for all.
template <typename... Ts>
class Settings : public virtual SettingReader<Ts>..., public virtual SettingWriter<Ts>... {
 public:
  using SettingTypes = std::tuple<Ts...>;
  using SettingReader<Ts>::Get...;
  using SettingWriter<Ts>::Set...;

 protected:
  ~Settings() = default;
};
template <typename... Ts>
class ReadSettings : public virtual SettingReader<Ts>... {
 public:
  using SettingTypes = std::tuple<Ts...>;
  using SettingReader<Ts>::Get...;

 protected:
  ~ReadSettings() = default;
};

// What plays views over the value types of the tuple `Types`: the overriders of each type's Get
// and Set, all forwarding to Impl's templates `T GetRow<T>(const Row<T>&) const` and
// `base::Result<void> SetRow<T>(const Row<T>&, const T&)`. Impl derives from it.
template <typename Impl, typename T>
class ServeSettingsOf : public virtual SettingReader<T>, public virtual SettingWriter<T> {
 public:
  T Get(const Row<T>& row) const final {
    static_assert(std::is_base_of_v<ServeSettingsOf, Impl>);
    return static_cast<const Impl&>(*this).template GetRow<T>(row);
  }
  base::Result<void> Set(const Row<T>& row, const T& v) final {
    static_assert(std::is_base_of_v<ServeSettingsOf, Impl>);
    return static_cast<Impl&>(*this).template SetRow<T>(row, v);
  }

 protected:
  ~ServeSettingsOf() = default;
};
template <typename Impl, typename Types>
class ServeSettings;
template <typename Impl, typename... Ts>
class ServeSettings<Impl, std::tuple<Ts...>> : public ServeSettingsOf<Impl, Ts>... {
 public:
  using ServeSettingsOf<Impl, Ts>::Get...;
  using ServeSettingsOf<Impl, Ts>::Set...;

 protected:
  ~ServeSettings() = default;
};

// ---- routes over a view ----

// The get and set routes of `row` over the view `cfg`; an announced row announces on `events`
// (no duration is), and `more` runs after the row's own checks (a check only the running service
// can make).
template <typename C>
std::vector<router::Routing> RouteRow(const std::shared_ptr<C>& cfg, const DurationSetting& row,
                                      const std::shared_ptr<event::Manager>& = nullptr) {
  return RouteDurationSetting(
      row, [cfg, row] { return cfg->Get(row); },
      [cfg, row](const base::Duration& v) { return cfg->Set(row, v); });
}
template <typename C, SettingValue T>
std::vector<router::Routing> RouteRow(const std::shared_ptr<C>& cfg, const Setting<T>& row,
                                      const std::shared_ptr<event::Manager>& events = nullptr,
                                      std::vector<Validator<T>> more = {}) {
  return RouteSetting<T>(
      row, [cfg, row] { return cfg->Get(row); },
      [cfg, row](const T& v) { return cfg->Set(row, v); }, events, std::move(more));
}

// The route pairs of `rows` over the view `cfg`, row by row in the order given; announced rows
// announce on `events`.
template <typename C, typename... Rows>
std::vector<router::Routing> RouteRows(const std::shared_ptr<C>& cfg,
                                       const std::shared_ptr<event::Manager>& events,
                                       const Rows&... rows) {
  std::vector<router::Routing> out;
  (
      [&] {
        for (auto& r : RouteRow(cfg, rows, events)) out.push_back(std::move(r));
      }(),
      ...);
  return out;
}

}  // namespace brackenfold::config
