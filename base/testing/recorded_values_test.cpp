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

TEST(RecordedValues, ArmedFailureFailsOneWriteAndLeavesNoTrace) {
  RecordedValues<Values> values;
  values.FailNextSet(Error("storage: disk full"));

  auto failed = values.Write("SetLimit", &Values::limit, 20);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "storage: disk full");
  EXPECT_EQ(values.Read(&Values::limit), 15);
  EXPECT_EQ(values.Sets(), Names{});

  // The failure is spent: the next writes land and are recorded in order, a converting value
  // included.
  ASSERT_TRUE(values.Write("SetLimit", &Values::limit, 20));
  ASSERT_TRUE(values.Write("SetDevices", &Values::devices, std::vector<int>{7}));
  EXPECT_EQ(values.Get().limit, 20);
  EXPECT_EQ(values.Get().devices, std::vector<int>{7});
  EXPECT_EQ(values.Sets(), (Names{"SetLimit", "SetDevices"}));
}

TEST(RecordedValues, PutAndUpdateChangeValuesWithoutRecordingASet) {
  RecordedValues<Values> values;
  values.Put(Values{.limit = 9, .devices = {1}});
  values.Update([](Values& v) { v.devices.push_back(2); });

  EXPECT_EQ(values.Read(&Values::limit), 9);
  EXPECT_EQ(values.Read(&Values::devices), (std::vector<int>{1, 2}));
  EXPECT_EQ(values.Sets(), Names{});
}

}  // namespace
}  // namespace base::testing
