/*
 * Checks how label declarations become gtest filters: first the pattern matcher alone, then the
 * filter built for each group of a binary. The second test adds declarations of its own to the
 * process-wide list and passes group lists that agree or disagree with it, comparing the whole
 * error text when they disagree.
 */
#include "base/testing/labels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::testing {
namespace {

TEST(LabelsTest, PatternsMatchAsGtestFilters) {
  struct Case {
    std::string name, patterns;
    bool matches;
  };
  for (const auto& c : std::vector<Case>{
           {"StoreTest.Loads", "StoreTest.*", true},
           {"StoreTestMore.Loads", "StoreTest.*", false},
           {"Routes.ThroughTheRouterTwice", "Other.*:Routes.ThroughTheRouter*", true},
           {"Routes.Locally", "Other.*:Routes.ThroughTheRouter*", false},
           {"MaxGuardRoutesOverTheBroker.Sets", "*OverTheBroker.*", true},
           {"PoolTest.A1", "PoolTest.A?", true},
           {"PoolTest.A12", "PoolTest.A?", false},
           {"AnyTest.Any", "", false},
       }) {
    SCOPED_TRACE(c.name + " " + c.patterns);
    EXPECT_EQ(MatchesPatterns(c.name, c.patterns), c.matches);
  }
}

// One process per label: the declared tests run in their label's group only, every other test in
// the unit group, and a disagreement between the declarations and the groups fails the run.
TEST(LabelsTest, EachGroupTakesItsTestsAndDisagreementsFail) {
  // The list has no removal, so these declarations outlast the test and every expectation below
  // sees them. The repeated pattern is kept once.
  DeclareLabel("slow", "SlowTest.*");
  DeclareLabel("slow", "SlowTest.*");  // as a header declares it from several files
  DeclareLabel("slow", "Other.Slow*");
  EXPECT_EQ(DeclaredPatterns("slow"), "SlowTest.*:Other.Slow*");
  EXPECT_EQ(LabelFilter("slow", "unit,slow", "*"), "SlowTest.*:Other.Slow*");
  EXPECT_EQ(LabelFilter("unit", "unit,slow", "*"), "*-SlowTest.*:Other.Slow*");
  // The exclusions passed in come first and the declared patterns are appended to them; a labelled
  // group instead puts its own patterns before the dash.
  EXPECT_EQ(LabelFilter("unit", "unit,slow", "-*Concurrency*"),
            "*-*Concurrency*:SlowTest.*:Other.Slow*");
  EXPECT_EQ(LabelFilter("slow", "unit,slow", "-*Concurrency*"),
            "SlowTest.*:Other.Slow*-*Concurrency*");

  // Even the unit group fails here, because otherwise the slow tests would be excluded from it and
  // run nowhere.
  EXPECT_EQ(LabelFilter("unit", "unit", "*").error().Text(),
            "tests declare the label slow (SlowTest.*:Other.Slow*), yet the binary runs no slow "
            "group");
  // The opposite mismatch: the group exists but would have no tests to select.
  EXPECT_EQ(LabelFilter("fast", "unit,fast", "").error().Text(),
            "no test declares the label fast, yet the binary runs a fast group");
  EXPECT_EQ(LabelFilter("slow", "unit", "").error().Text(),
            "label slow is not one of this binary's groups unit");
  EXPECT_EQ(LabelFilter("unit", "unit,slow", "SlowTest.*").error().Text(),
            "--lw_label=unit takes only negative --gtest_filter patterns, not SlowTest.*");
}

}  // namespace
}  // namespace base::testing
