/*
 * Checks the in-memory store behind configuration doubles: an armed failure must stop a change
 * before it touches either the values or the list of names, and a plain update must touch the
 * values only. Each test builds its own store, so no armed error carries over.
 */
#include "base/testing/recorded_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::testing {
namespace {

struct Values {
  int limit = 15;
  std::vector<int> devices;
};

using Names = std::vector<std::string>;

// Reads through Inspect, so it takes the store's lock on each call, including while the test
// already holds it.
int limit(const RecordedValues<Values>& values) {
  return values.Inspect([](const Values& v) { return v.limit; });
}

TEST(RecordedValues, ArmedFailureFailsOneChangeAndLeavesNoTrace) {
  RecordedValues<Values> values;
  values.FailNextSet(Error("storage: disk full"));

  auto failed = values.Change("limit", [](Values& v) { v.limit = 20; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "storage: disk full");
  EXPECT_EQ(limit(values), 15);
  EXPECT_EQ(values.Sets(), Names{});

  // The failure is spent: the next changes land and are recorded in order.
  ASSERT_TRUE(values.Change("limit", [](Values& v) { v.limit = 20; }));
  ASSERT_TRUE(values.Change("devices", [](Values& v) { v.devices = {7}; }));
  EXPECT_EQ(limit(values), 20);
  EXPECT_EQ(values.Inspect([](const Values& v) { return v.devices; }), std::vector<int>{7});
  EXPECT_EQ(values.Sets(), (Names{"limit", "devices"}));
}

TEST(RecordedValues, AFailureForEveryChangeLastsUntilLifted) {
  RecordedValues<Values> values;
  values.FailSets(Error("config: disk full"));
  // Two rounds tell this failure from the one-shot kind, which would let the second change
  // through.
  for (int i = 0; i < 2; ++i) {
    auto failed = values.Change("limit", [](Values& v) { v.limit = 20; });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), "config: disk full");
  }
  EXPECT_EQ(limit(values), 15);
  values.FailSets(std::nullopt);
  ASSERT_TRUE(values.Change("limit", [](Values& v) { v.limit = 20; }));
  // One name only: the two refused changes left no record.
  EXPECT_EQ(values.Sets(), Names{"limit"});
}

TEST(RecordedValues, UpdateChangesValuesWithoutRecordingASet) {
  RecordedValues<Values> values;
  values.Update([](Values& v) { v.devices = {1}; });
  {
    // Calls made while the lock is held are seen as one.
    auto held = values.Hold();
    // The lock is recursive, so this thread can call Update and Inspect while holding it; with a
    // plain mutex the test would deadlock here.
    values.Update([](Values& v) { v.devices.push_back(2); });
    EXPECT_EQ(limit(values), 15);
  }
  EXPECT_EQ(values.Inspect([](const Values& v) { return v.devices; }), (std::vector<int>{1, 2}));
  EXPECT_EQ(values.Sets(), Names{});
}

}  // namespace
}  // namespace base::testing
