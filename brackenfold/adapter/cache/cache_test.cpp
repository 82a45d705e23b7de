/*
 * Runs the strategies and the cache against a fake clock that moves only when a test advances it,
 * so that the half-hour limit can be checked to the nanosecond. Each test records a value with
 * Reported, may move the clock, and then asks ReportRequired or HasChanged about the same or
 * another value.
 */
#include "brackenfold/adapter/cache/cache.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace brackenfold::adapter::cache {
namespace {

using namespace std::chrono_literals;

struct Device {
  std::string id;
  std::vector<int> phases;
  friend bool operator==(const Device&, const Device&) = default;
};
// Nests a list of structs and a map, so that equality has to reach a single phase or limit to
// notice a difference.
struct Report {
  std::vector<Device> devices;
  std::map<std::string, double> limits;
  friend bool operator==(const Report&, const Report&) = default;
};

const char* const kKey = "evt.schedule.effective_schedule_report";

const base::Time kStart = base::Time::Unix(1'700'000'000);

TEST(ReportingCache, StrategiesDecide) {
  const Report reported{{{"1", {1, 2}}}, {{"max", 10}}};
  struct Case {
    const char* name;
    bool every_30_min;  // ReportAtLeastEvery(30 min), else ReportOnChangeOnly
    base::Duration since_report;
    Report value;
    bool required;
  };
  // The time cases stand on both sides of the limit: at exactly 30 minutes the test 30 > 30 fails
  // and nothing is due, while one nanosecond more makes a report due.
  const Case cases[] = {
      {"on change: equal but distinct value", false, 0s, reported, false},
      {"on change: equal, a day later", false, 24h, reported, false},
      {"on change: a nested list element differs",
       false,
       0s,
       {{{"1", {1, 3}}}, {{"max", 10}}},
       true},
      {"on change: a map entry differs", false, 0s, {{{"1", {1, 2}}}, {{"max", 11}}}, true},
      {"on change: a list grew", false, 0s, {{{"1", {1, 2}}, {"2", {}}}, {{"max", 10}}}, true},
      {"every 30 min: unchanged at 30 min", true, 30min, reported, false},
      {"every 30 min: unchanged just after 30 min", true, 30min + 1ns, reported, true},
      {"every 30 min: changed at once", true, 0s, {{}, {}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock and cache for each case keep one case's report from counting in the next. The
    // clock comes first because the cache and the strategy refer to it.
    base::FakeClock now(kStart);
    ReportingCache cache(now);
    auto strategy = c.every_30_min ? ReportAtLeastEvery(30min, now) : ReportOnChangeOnly();
    EXPECT_TRUE(cache.ReportRequired(strategy, kKey, "", reported)) << "nothing reported yet";
    cache.Reported(kKey, "", reported);
    now.Advance(c.since_report);
    EXPECT_EQ(cache.ReportRequired(strategy, kKey, "", c.value), c.required);
  }
}

TEST(ReportingCache, HasChangedPerKeyAndSubkey) {
  base::FakeClock now(kStart);
  ReportingCache cache(now);
  EXPECT_TRUE(cache.HasChanged(kKey, "", 1)) << "never reported";
  cache.Reported(kKey, "", 1);
  EXPECT_FALSE(cache.HasChanged(kKey, "", 1));
  EXPECT_TRUE(cache.HasChanged(kKey, "", 2));
  EXPECT_TRUE(cache.HasChanged(kKey, "a", 1)) << "another subkey";
  EXPECT_TRUE(cache.HasChanged("other", "", 1)) << "another key";
  // 1L is a long and the recorded 1 an int, so the types already differ and the values are not
  // compared.
  EXPECT_TRUE(cache.HasChanged(kKey, "", 1L)) << "a value of another type";
  EXPECT_TRUE(cache.HasChanged(kKey, "", std::string("1")));
  cache.Reported(kKey, "", std::string("now a text"));
  EXPECT_FALSE(cache.HasChanged(kKey, "", std::string("now a text"))) << "overwritten";
  EXPECT_TRUE(cache.HasChanged(kKey, "", 1));
}

TEST(ReportingCache, ReportedRestartsTheClock) {
  base::FakeClock now(kStart);
  ReportingCache cache(now);
  auto strategy = ReportAtLeastEvery(30min, now);
  cache.Reported(kKey, "", 5);
  now.Advance(31min);
  ASSERT_TRUE(cache.ReportRequired(strategy, kKey, "", 5));
  cache.Reported(kKey, "", 5);
  now.Advance(29min);
  // 60 minutes have passed since the first report but only 29 since the second, so the answer is
  // false only if the second Reported replaced the time.
  EXPECT_FALSE(cache.ReportRequired(strategy, kKey, "", 5));
}

}  // namespace
}  // namespace brackenfold::adapter::cache
