#pragma once
// Checks in front of a setting's setter, and two small list helpers used throughout.
//
//   Setter<double> set = Validate<double>(
//       [&](const double& v) { return cfg.SetSensitivity(v); },
//       {Between(0.01, 0.5)});
//   set(0.6);  // "config: failed to validate setting: config: provided value 0.6 is greater than
//              //  the maximum allowed value: 0.5"; the setter is not called
//
// Everything here is pure and may be called from any thread; a setter made by Validate is as safe
// to share as the setter it wraps.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace brackenfold::config {

template <typename T>
using Setter = std::function<base::Result<void>(const T&)>;
template <typename T>
using Validator = std::function<base::Result<void>(const T&)>;

// A value as the validators' texts write it: integers in decimal; floating-point numbers in their
// shortest round-trip form, with an exponent of at least two digits when the decimal exponent is
// below -4 or at least 6 (1e-05, 0.0001, 123456.5, 1.5e+06), "NaN", "+Inf" and "-Inf"; true and
// false; anything else in its own text form.
std::string FormatFloat(double v);
std::string FormatFloat(float v);
template <typename T>
std::string FormatValue(const T& v) {
  if constexpr (std::is_floating_point_v<T>) {
    return FormatFloat(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else {
    return fmt::format("{}", v);
  }
}

// Runs the validators in order; the first refusal is returned as "config: failed to validate
// setting: <its text>" and neither the rest nor the setter run. Otherwise the setter's result.
template <typename T>
Setter<T> Validate(std::type_identity_t<Setter<T>> setter,
                   std::type_identity_t<std::vector<Validator<T>>> validators) {
  return [setter = std::move(setter),
          validators = std::move(validators)](const T& v) -> base::Result<void> {
    for (const auto& validate : validators) {
      if (auto r = validate(v); !r) {
        return base::Fail(base::Error::Wrap(r.error(), "config: failed to validate setting"));
      }
    }
    return setter(v);
  };
}

// Two refusals' texts, kept byte for byte ("lesser", and "than" twice in the second) for the
// hub's peers that receive them in an error reply.
inline constexpr char kLesserThanMinimum[] =
    "config: provided value {} is lesser than the minimum allowed value: {}";
inline constexpr char kNotLesserThanMaximum[] =
    "config: provided value {} must be lesser than than the maximum allowed value: {}";

// Accepts values from min to max, both included.
template <typename T>
Validator<T> Between(T min, T max) {
  return [min, max](const T& v) -> base::Result<void> {
    if (v < min) {
      return base::Fail(kLesserThanMinimum, FormatValue(v), FormatValue(min));
    }
    if (v > max) {
      return base::Fail("config: provided value {} is greater than the maximum allowed value: {}",
                        FormatValue(v), FormatValue(max));
    }
    return {};
  };
}

// Accepts values strictly above min.
template <typename T>
Validator<T> Greater(T min) {
  return [min](const T& v) -> base::Result<void> {
    if (v > min) return {};
    return base::Fail(
        "config: provided value {} must be greater than the minimum allowed value: {}",
        FormatValue(v), FormatValue(min));
  };
}

// Accepts values strictly below max.
template <typename T>
Validator<T> Lesser(T max) {
  return [max](const T& v) -> base::Result<void> {
    if (v < max) return {};
    return base::Fail(kNotLesserThanMaximum, FormatValue(v), FormatValue(max));
  };
}

// Accepts a text a user writes freely (a name, a label): at most 256 bytes and no control
// character (C0, DEL or C1), so that it stays small in every save of the settings and in every log
// line, and cannot carry a terminal's escape sequence. The refusal names `setting`.
Validator<std::string> FreeText(std::string setting);

// Accepts a duration of zero or more: "config: duration cannot be negative" otherwise. No
// duration setting means anything by a negative one: a task cannot run at a negative interval, and
// a negative retention or period turns its comparisons upside down.
base::Result<void> NotNegative(const base::Duration& d);

// Accepts a duration above zero: "config: retention must be positive" otherwise, for a retention
// that keeps nothing at zero.
base::Result<void> PositiveRetention(const base::Duration& d);

template <typename T>
bool Contains(const T& value, const std::vector<T>& list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Each distinct element once, in no defined order.
template <typename T>
std::vector<T> Deduplicate(const std::vector<T>& list) {
  std::unordered_set<T> set(list.begin(), list.end());
  return std::vector<T>(set.begin(), set.end());
}

}  // namespace brackenfold::config
