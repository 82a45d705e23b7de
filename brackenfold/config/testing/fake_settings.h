#pragma once
// A test double of any view of the configuration (a class over config::Settings): each row's
// value held in memory by the row's name, starting at what the row reads an unset value as, and
// each set recorded by the row's name ("max_guard.guard_interval"); a set fails when told to,
// and then changes nothing. A package's fake derives from it and plays the view's few named
// specials (a section written as JSON, a value that is no row) with `Extras`, a record of its
// own, under the same lock, failure and record of sets.
//
//   struct Extras { std::string configJSON = "{}"; };
//   class FakeConfigService final : public FakeSettings<ConfigService, Extras> {
//    public:
//     base::Result<std::string> GetMaxGuardConfigJSON() const override {
//       return Read(&Extras::configJSON);
//     }
//   };
//
//   cfg->Put(settings::kGuardInterval, 10s);   // no set recorded
//   cfg->Set(settings::kGuardInterval, 10s);   // recorded as "max_guard.guard_interval"
//   cfg->FailNextSet(base::Error("storage: disk full"));
//
// A value is held as given: unlike the configuration service, a row's value of 0 is not read
// as the row's fallback.
//
// Thread-safe: routes run on the router's workers while the test reads. Every call takes the
// double's one lock; a special that reads or changes several values as one holds it (Hold).
#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/testing/recorded_values.h"
#include "brackenfold/config/setting.h"

namespace brackenfold::config::testing {

template <typename View, typename Extras = std::monostate,
          typename Types = typename View::SettingTypes>
class FakeSettings;

template <typename View, typename Extras, typename... Ts>
class FakeSettings<View, Extras, std::tuple<Ts...>>
    : public View,
      public ServeSettings<FakeSettings<View, Extras, std::tuple<Ts...>>, std::tuple<Ts...>> {
  using Serve = ServeSettings<FakeSettings, std::tuple<Ts...>>;

 public:
  using Serve::Get;
  using Serve::Set;

  // Puts a row's value in place, without recording a set.
  void Put(const DurationSetting& row, base::Duration v) { put(row, v); }
  template <typename T>
  void Put(const Setting<T>& row, const std::type_identity_t<T>& v) {
    put(row, v);
  }
  // Changes the extras in place, without recording a set.
  void Update(const std::function<void(Extras&)>& change) {
    values_.Update([&](State& s) { change(s.extras); });
  }
  // A copy of the extras.
  Extras Extra() const {
    return values_.Inspect([](const State& s) { return s.extras; });
  }
  // The settings changed through setters, by row name (or the special's name), in order.
  std::vector<std::string> Sets() const { return values_.Sets(); }
  // The next set fails with `e` and changes nothing.
  void FailNextSet(base::Error e) { values_.FailNextSet(std::move(e)); }
  // Every set fails with `e` from now on; nullopt lets them succeed again.
  void FailSets(std::optional<base::Error> e) { values_.FailSets(std::move(e)); }

  template <typename T>
  T GetRow(const Row<T>& row) const {
    return values_.Inspect([&](const State& s) -> T {
      auto at = s.rows.find(row.Name());
      if (at != s.rows.end()) return std::any_cast<T>(at->second);
      if constexpr (std::is_same_v<T, base::Duration>) {
        return row.Fallback;
      } else {
        return row.Read(T{});
      }
    });
  }
  template <typename T>
  base::Result<void> SetRow(const Row<T>& row, const T& v) {
    return values_.Change(row.Name(), [&](State& s) { s.rows[row.Name()] = v; });
  }

 protected:
  // One field of the extras, under the lock.
  template <typename R>
  R Read(R Extras::*field) const {
    return values_.Inspect([&](const State& s) { return s.extras.*field; });
  }
  // Stores `v` in one field of the extras and records `name`, or fails with the armed error.
  template <typename R, typename V>
  base::Result<void> Write(std::string name, R Extras::*field, const V& v) {
    return values_.Change(std::move(name), [&](State& s) { s.extras.*field = v; });
  }
  // The double's lock, for a special that reads or changes several values as one.
  [[nodiscard]] auto Hold() const { return values_.Hold(); }

 private:
  struct State {
    std::map<std::string, std::any, std::less<>> rows;  // by row name
    Extras extras;
  };

  template <typename R, typename T>
  void put(const R& row, const T& v) {
    values_.Update([&](State& s) { s.rows[row.Name()] = v; });
  }

  base::testing::RecordedValues<State> values_;
};

}  // namespace brackenfold::config::testing
