#pragma once
// The labels a test binary's tests run under, declared beside the fixtures that need them, and
// the label the running process serves.
//
//   LW_BROKER_TESTS("StoreTest.*");          // trelkit/testing/broker.h: these start a broker
//   LW_DAY_TESTS("DayTest.*");               // these replay a household's day
//   if (base::testing::RunningLabel() == "unit") ...
//
// A package's test binary runs as one process per label (cmake/package.cmake): the test main
// (base/testing/main) turns `--lw_label=<label>` into the gtest filter from what the tests
// declared, so a suite's label is written once, beside the code that makes it need one. The
// declarations are made during static initialisation, before main; read them from the main
// thread.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Declares, at namespace scope beside the tests, that the tests matching `patterns` replay a
// household's whole day: they run as their binary's "day" group, so that the longest test of the
// suite can be run, and timed, on its own (`ctest -L day`). Write it in the package's own
// *_test.cpp: the build looks there for it to know that the binary has a day group.
#define LW_DAY_TESTS(patterns) LW_DAY_TESTS_AT(patterns, __COUNTER__)
#define LW_DAY_TESTS_AT(patterns, n) LW_DAY_TESTS_NAMED(patterns, n)
#define LW_DAY_TESTS_NAMED(patterns, n) \
  [[maybe_unused]] static const bool lwDayTests_##n = ::base::testing::DeclareLabel("day", patterns)

namespace base::testing {

namespace detail {
inline std::map<std::string, std::vector<std::string>, std::less<>>& Declared() {
  static std::map<std::string, std::vector<std::string>, std::less<>> declared;
  return declared;
}
inline std::string& Running() {
  static std::string running;
  return running;
}
}  // namespace detail

// Declares that the tests matching `patterns` (positive gtest filter patterns, "Suite.*:Other*")
// run under `label`. A header may declare the same patterns from several files. Returns true, for
// a namespace-scope initialiser.
inline bool DeclareLabel(std::string_view label, std::string_view patterns) {
  auto& list = detail::Declared()[std::string(label)];
  if (std::find(list.begin(), list.end(), patterns) == list.end()) list.emplace_back(patterns);
  return true;
}

// The patterns declared for `label`, joined with ':'; empty when none.
inline std::string DeclaredPatterns(std::string_view label) {
  std::string out;
  auto it = detail::Declared().find(label);
  if (it == detail::Declared().end()) return out;
  for (const auto& p : it->second) out += (out.empty() ? "" : ":") + p;
  return out;
}

// The label this process runs the tests of, as the test main was given it; empty when it was
// given none (a developer running the binary by hand).
inline std::string_view RunningLabel() { return detail::Running(); }
inline void SetRunningLabel(std::string_view label) { detail::Running() = label; }

// Whether `name` ("Suite.Test") matches one of the ':'-separated patterns, as gtest matches a
// positive filter: '*' any run of characters, '?' any one.
inline bool MatchesPatterns(std::string_view name, std::string_view patterns) {
  auto glob = [](std::string_view s, std::string_view p) {
    std::size_t si = 0, pi = 0, star = std::string_view::npos, mark = 0;
    while (si < s.size()) {
      if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
        ++si;
        ++pi;
      } else if (pi < p.size() && p[pi] == '*') {
        star = pi++;
        mark = si;
      } else if (star != std::string_view::npos) {
        pi = star + 1;
        si = ++mark;
      } else {
        return false;
      }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
  };
  while (!patterns.empty()) {
    const std::size_t end = std::min(patterns.find(':'), patterns.size());
    if (glob(name, patterns.substr(0, end))) return true;
    patterns.remove_prefix(std::min(end + 1, patterns.size()));
  }
  return false;
}

// The gtest filter that runs the tests of `label` in a binary that runs as the groups `labels`
// (one process each, "unit,broker"): for "unit" every test but those declared for another label,
// for any other label the tests declared for it. `given` is the binary's own --gtest_filter; only
// its negative part is kept (the concurrency group takes its tests first). Fails when the
// declarations and the groups disagree, so that no test goes unrun or runs twice.
inline Result<std::string> LabelFilter(std::string_view label, std::string_view labels,
                                       std::string_view given) {
  const std::size_t dash = given.find('-');
  const std::string_view positive = given.substr(0, dash);
  std::string negative(dash == std::string_view::npos ? "" : given.substr(dash + 1));
  if (!positive.empty() && positive != "*")
    return Fail("--lw_label={} takes only negative --gtest_filter patterns, not {}", label, given);
  auto in = [labels](std::string_view l) {
    for (std::string_view rest = labels; !rest.empty();) {
      const std::size_t end = std::min(rest.find(','), rest.size());
      if (rest.substr(0, end) == l) return true;
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return false;
  };
  if (label != "unit") {
    if (!in(label)) return Fail("label {} is not one of this binary's groups {}", label, labels);
    std::string declared = DeclaredPatterns(label);
    if (declared.empty())
      return Fail("no test declares the label {}, yet the binary runs a {} group", label, label);
    return negative.empty() ? declared : declared + "-" + negative;
  }
  for (const auto& [other, patterns] : detail::Declared()) {
    if (!in(other))
      return Fail("tests declare the label {} ({}), yet the binary runs no {} group", other,
                  DeclaredPatterns(other), other);
    negative += (negative.empty() ? "" : ":") + DeclaredPatterns(other);
  }
  return negative.empty() ? std::string("*") : "*-" + negative;
}

}  // namespace base::testing
